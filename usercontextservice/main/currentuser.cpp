/*
 * Looks up the process's real user ID in the system's user database and copies the entry into a
 * User, which can print itself as a record reference.
 */
#include "usercontextservice/main/currentuser.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kit/base/io.hpp"

namespace usercontextservice::main {

std::string User::GoFormat(const kit::FmtSpec& spec) const {
  return "&" +
         kit::FormatStruct(spec, "user.User",
                           {{"Uid", Uid}, {"Gid", Gid}, {"Username", Username}, {"Name", Name}, {"HomeDir", HomeDir}});
}

kit::Result<User> CurrentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  uid_t uid = ::getuid();
  // The error number is the return value, not errno. An ID without an entry returns 0 and leaves
  // found null, hence the two separate checks. The strings in pw point into buf, so they are
  // copied before it goes.
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return kit::Errorf("user: lookup userid %d: %w", uid, kit::ErrnoError(rc));
  if (!found) return kit::Errorf("user: unknown userid %d", uid);
  User u;
  u.Uid = std::to_string(pw.pw_uid);
  u.Gid = std::to_string(pw.pw_gid);
  u.Username = pw.pw_name;
  // The display name is the first field of the comment, as the user database keeps it.
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // "Alice Smith,Room 1" gives "Alice Smith"; without a comma, find returns npos and the whole
  // text is kept.
  u.Name = gecos.substr(0, gecos.find(','));
  u.HomeDir = pw.pw_dir;
  return u;
}

}  // namespace usercontextservice::main
