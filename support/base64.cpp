/*
 * Converts between bytes and base64 text with one encoder and one decoder, which the public
 * functions call with an alphabet and a padding flag. The encoder takes three bytes at a time and
 * finishes a remainder of one or two separately. The decoder drops line breaks, pads raw input,
 * and then reads groups of four, so one loop serves both forms.
 */
#include "support/base64.h"

#include <fmt/format.h>

namespace support {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool padded) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // The lone byte sits at the top of the 24 bits, so two characters carry it: "f" gives "Zg",
    // then "==" when padded.
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view in, const char* alphabet, bool padded) {
  int8_t table[256];
  for (auto& t : table) t = -1;
  // Characters outside the alphabet keep -1. The unsigned index keeps bytes above 127 from
  // becoming negative offsets.
  for (int k = 0; k < 64; k++) table[uint8_t(alphabet[k])] = static_cast<int8_t>(k);
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto corrupt = [](size_t at) {
    return Error::New(fmt::format("illegal base64 data at input byte {}", at));
  };
  if (!padded) {
    // The raw forms carry no padding: a final group of two or three characters stands for one or
    // two bytes, and is decoded as if padded.
    if (auto at = clean.find('='); at != std::string::npos) return corrupt(at);
    // One leftover character holds six bits, too few for a byte.
    if (clean.size() % 4 == 1) return corrupt(clean.size() - 1);
    // The outer remainder keeps a length that is already a multiple of four from gaining four "=".
    clean.append((4 - clean.size() % 4) % 4, '=');
  }
  // Whole groups from here on keep clean[i + k] in range in the loop below.
  if (clean.size() % 4 != 0) return corrupt(clean.size() - clean.size() % 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may only close the last quantum, after at least two characters.
        if (i + 4 != clean.size() || k < 2) return corrupt(i + k);
        for (int j = k; j < 4; j++) {
          if (clean[i + j] != '=') return corrupt(i + j);
        }
        // "Zg==" stops at k = 2, so pad is 2 and one byte comes out. v[2] and v[3] are then unset,
        // which is why the steps below test pad before reading them.
        pad = 4 - k;
        break;
      }
      v[k] = table[uint8_t(c)];
      if (v[k] < 0) return corrupt(i + k);
    }
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) bits |= uint32_t(v[2]) << 6;
    if (pad < 1) bits |= uint32_t(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, true); }
std::string Base64RawEncode(std::string_view data) { return encode(data, kStd, false); }
std::string Base64RawURLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, true); }
Result<std::string> Base64RawDecode(std::string_view text) { return decode(text, kStd, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace support
