// The proxy's names for the shared base64 codecs.
#pragma once

#include "support/base64.h"

namespace portreeve::util {

using support::Base64Decode;
using support::Base64Encode;
using support::Base64URLDecode;
using support::Base64URLEncode;

}  // namespace portreeve::util
