// A service on the private session bus (desktop.hpp) for tests: one object
// under a well-known name, its method calls and property reads answered on a
// task of its own; and calls to other services on that bus.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace testing::desktop {

class BusService {
 public:
  // Answers a call: return the reply (may be null for none) or set *error.
  using MethodFunc = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* params,
                                             std::string* error)>;
  // The value of a property, or null for none.
  using PropertyFunc = std::function<GVariant*(const std::string& property)>;

  // Starts the private desktop when needed, exports the first interface of
  // introspectionXML at path and takes name.
  BusService(std::string name, std::string path, std::string introspectionXML, MethodFunc onCall,
             PropertyFunc onGet = {});
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  const kit::Error& Error() const { return err_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  kit::Error err_;
  std::jthread thread_;
};

// A call on the private bus, waiting for its reply; the reply is the caller's to unref.
kit::Result<GVariant*> CallOnBus(const std::string& name, const std::string& path, const std::string& interface,
                                 const std::string& method, GVariant* params);
// Reads a property through org.freedesktop.DBus.Properties; the value is the caller's to unref.
kit::Result<GVariant*> GetBusProperty(const std::string& name, const std::string& path, const std::string& interface,
                                      const std::string& property);

}  // namespace testing::desktop
