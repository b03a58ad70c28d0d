// Reading a JSON Web Token without checking its signature: the kit's decoder under the names auth uses.
#pragma once

#include "kit/jwt/jwt.hpp"

namespace client::auth {

using kit::jwt::DecodeBase64URL;
using kit::jwt::DecodeUnverified;
using kit::jwt::UnverifiedJWT;

}  // namespace client::auth
