/*
 * Reads a TokenRequest out of protobuf wire format and rebuilds it as JSON. Each message is split
 * into a map from field numbers to values, and nested messages are parsed from the bytes of their
 * parent's field, from the envelope down to the object reference. Values stay views into the
 * request body until they are copied into the JSON, so the body must outlive the decoding. Field
 * numbers that are not looked up are ignored.
 */
#include "kubeapi/server/protobuf.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kubeapi::server {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// The length is spelled out because the magic ends in a NUL, where a view built from the bare
// literal would stop.
constexpr std::string_view kMagic{"k8s\0", 4};
constexpr size_t kMaxRepeated = 64;
// A TokenRequest has a handful of fields; a message with more is not one, and is not kept.
constexpr size_t kMaxFields = 256;

// One message's fields: numbers to their values in order, each either a varint or bytes.
struct Field {
  bool bytes = false;
  uint64_t number = 0;
  std::string_view data;
};
using Message = std::multimap<uint32_t, Field>;

// Takes one base-128 number off the front of in, lowest seven bits first: ac 02 gives 0x2c + (2 <<
// 7) = 300. Ten bytes are the most it accepts.
Result<uint64_t> varint(std::string_view& in) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return Error::New("truncated varint");
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return v;
  }
  return Error::New("varint too long");
}

Result<Message> parse(std::string_view in) {
  Message m;
  while (!in.empty()) {
    auto key = varint(in);
    if (!key.ok()) return key.error();
    // The low three bits of a key are the wire type and the rest the field number: 0x12 is field 2
    // with wire type 2, length-delimited.
    uint32_t number = static_cast<uint32_t>(*key >> 3);
    Field f;
    switch (*key & 7) {
      case 0: {
        auto v = varint(in);
        if (!v.ok()) return v.error();
        f.number = *v;
        break;
      }
      case 1:
      case 5: {
        size_t n = (*key & 7) == 1 ? 8 : 4;
        if (in.size() < n) return Error::New("truncated fixed-size field");
        in.remove_prefix(n);  // no field read here has a fixed-size type
        // Skipped fields are not stored, so they count towards neither limit below.
        continue;
      }
      case 2: {
        auto len = varint(in);
        if (!len.ok()) return len.error();
        // Must precede substr, which would quietly clip a length that is too large.
        if (*len > in.size()) return Error::New("field longer than the message");
        f.bytes = true;
        f.data = in.substr(0, *len);
        in.remove_prefix(*len);
        break;
      }
      default:
        return Error::New("unsupported wire type " + std::to_string(*key & 7));
    }
    if (m.count(number) >= kMaxRepeated) return Error::New("too many repeated fields");
    if (m.size() >= kMaxFields) return Error::New("too many fields");
    // A multimap keeps equal keys in insertion order; last() and the order of the audiences rely
    // on that.
    m.emplace(number, f);
  }
  return m;
}

// The last bytes field of that number (later ones win, as in protobuf), if any.
const Field* last(const Message& m, uint32_t number, bool bytes) {
  // Values of the other kind are passed over, so a field sent with the wrong wire type reads as
  // absent. The result points into m.
  const Field* out = nullptr;
  auto [a, b] = m.equal_range(number);
  for (auto it = a; it != b; ++it) {
    if (it->second.bytes == bytes) out = &it->second;
  }
  return out;
}

void putString(json& obj, const char* key, const Message& m, uint32_t number) {
  if (const Field* f = last(m, number, true)) obj[key] = std::string(f->data);
}

Result<Message> sub(const Message& m, uint32_t number) {
  const Field* f = last(m, number, true);
  // An absent field yields an empty message rather than an error, so a caller that must tell the
  // two apart has to ask last() first.
  return f ? parse(f->data) : Result<Message>(Message{});
}

}  // namespace

Result<json> DecodeTokenRequest(std::string_view body) {
  auto fail = [](const std::string& why) { return Error::New("the protobuf request body cannot be read: " + why); };
  if (body.substr(0, kMagic.size()) != kMagic) return fail("it does not begin with the Kubernetes envelope");
  auto unknown = parse(body.substr(kMagic.size()));
  if (!unknown.ok()) return fail(unknown.error().Text());
  auto typeMeta = sub(*unknown, 1);
  if (!typeMeta.ok()) return fail(typeMeta.error().Text());
  json out = json::object();
  putString(out, "apiVersion", *typeMeta, 1);
  putString(out, "kind", *typeMeta, 2);
  // The kind is checked before the inner object is parsed, because the same field numbers mean
  // other things in other kinds.
  if (out.value("kind", "") != "TokenRequest") return fail("a TokenRequest is expected");
  const Field* raw = last(*unknown, 2, true);
  if (!raw) return fail("the envelope holds no object");
  auto request = parse(raw->data);
  if (!request.ok()) return fail(request.error().Text());
  auto meta = sub(*request, 1);
  auto spec = sub(*request, 2);
  if (!meta.ok() || !spec.ok()) return fail((meta.ok() ? spec.error() : meta.error()).Text());
  json& md = out["metadata"] = json::object();
  putString(md, "name", *meta, 1);
  putString(md, "namespace", *meta, 3);
  json& s = out["spec"] = json::object();
  auto [a, b] = spec->equal_range(1);
  for (auto it = a; it != b; ++it) {
    // The first push_back turns the new null member into an array; without audiences the member is
    // never created.
    if (it->second.bytes) s["audiences"].push_back(std::string(it->second.data));
  }
  auto exp = spec->equal_range(4);
  for (auto it = exp.first; it != exp.second; ++it) {
    // A later value overwrites an earlier one. Protobuf sends a negative int64 as its unsigned
    // 64-bit pattern, and the cast restores the sign.
    if (!it->second.bytes) s["expirationSeconds"] = static_cast<int64_t>(it->second.number);
  }
  if (last(*spec, 3, true)) {
    auto ref = sub(*spec, 3);
    if (!ref.ok()) return fail(ref.error().Text());
    json& r = s["boundObjectRef"] = json::object();
    putString(r, "kind", *ref, 1);
    putString(r, "apiVersion", *ref, 2);
    putString(r, "name", *ref, 3);
    putString(r, "uid", *ref, 4);
  }
  // Protobuf strings must be UTF-8; a body that breaks that is refused here rather than failing
  // later where the values are written out as JSON (the token's claims, the answer).
  try {
    (void)out.dump();
  } catch (const json::type_error&) {
    return fail("a string field holds invalid UTF-8");
  }
  return out;
}

}  // namespace kubeapi::server
