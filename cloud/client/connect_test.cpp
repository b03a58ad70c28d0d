#include "cloud/client/client.hpp"

#include <gtest/gtest.h>

namespace cloud::client {
namespace {}  // namespace
}  // namespace cloud::client
