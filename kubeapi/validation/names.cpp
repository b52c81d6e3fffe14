/*
 * Checks names against the API's syntax rules and collects a message for each problem found. Small
 * scanners look only at characters: a label, a dotted sequence of labels, and the freer form used
 * in label keys and values. The exported rules add length limits and choose the wording. Length
 * and syntax are tested separately, so one text can gather several messages. No state is kept
 * between calls, and lengths count bytes.
 */
#include "kubeapi/validation/names.h"

#include <cctype>

namespace kubeapi::validation {

namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters because isalnum is undefined for negative values other than EOF, which a byte
// above 0x7f can be where char is signed.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string maxLength(size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool isLabel(const std::string& s) {
  // The empty test has to come first: front() and back() are undefined on an empty string.
  if (s.empty() || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool isSubdomain(const std::string& s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // Leading, trailing and doubled dots fail here through an empty piece. For "a." the second
    // round starts at 2, the size of the text, where substr still yields "" and isLabel refuses
    // it.
    if (!isLabel(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool isQualifiedPart(const std::string& s) {
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

const char* kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end with "
    "an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
const char* kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and "
    "end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
const char* kDNS1035Msg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic character, "
    "and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for validation is "
    "'[a-z]([-a-z0-9]*[a-z0-9])?')";
const char* kQualifiedPartMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character "
    "(e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
const char* kLabelValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start and "
    "end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

}  // namespace

std::vector<std::string> DNS1123Label(const std::string& s) {
  std::vector<std::string> out;
  if (s.size() > 63) out.push_back(maxLength(63));
  // A valid subdomain that is no label can only be one with dots.
  if (!isLabel(s)) out.push_back(isSubdomain(s) ? "must not contain dots" : kLabelMsg);
  return out;
}

std::vector<std::string> DNS1123Subdomain(const std::string& s) {
  std::vector<std::string> out;
  // Only the whole name is bounded; a single label between the dots may be longer than 63.
  if (s.size() > 253) out.push_back(maxLength(253));
  if (!isSubdomain(s)) out.push_back(kSubdomainMsg);
  return out;
}

std::vector<std::string> DNS1035Label(const std::string& s) {
  std::vector<std::string> out;
  if (s.size() > 63) out.push_back(maxLength(63));
  // isLabel refuses an empty text first, so front() is reached only when there is a character.
  // "1web" passes as a label but is refused here for its leading digit.
  if (!isLabel(s) || !(s.front() >= 'a' && s.front() <= 'z')) out.push_back(kDNS1035Msg);
  return out;
}

std::vector<std::string> PathSegmentName(const std::string& s) {
  // These two mean a directory when used as a path segment, so nothing else is worth reporting. An
  // empty text passes this rule; a caller that needs a name must check for that itself.
  if (s == "." || s == "..") return {"may not be '" + s + "'"};
  std::vector<std::string> out;
  for (const char* bad : {"/", "%"}) {
    if (s.find(bad) != std::string::npos) out.push_back(std::string("may not contain '") + bad + "'");
  }
  // Names become etcd keys and kubelet paths: bounded, and without blanks or control characters.
  if (s.size() > 253) out.push_back(maxLength(253));
  // As unsigned char, the bytes of multi-byte UTF-8 are 0x80 or more and pass; as signed ones they
  // would be negative and count as control characters. One message is enough, however many bytes
  // offend.
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f) {
      out.push_back("may not contain spaces or control characters");
      break;
    }
  }
  return out;
}

std::vector<std::string> QualifiedName(const std::string& s) {
  std::vector<std::string> out;
  // Without a slash the whole text is the name part. "example.com/MyName" splits into the prefix
  // "example.com" and the name "MyName".
  std::string name = s;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    // With a second slash there is no single way to split the text, so the general message is
    // returned alone.
    if (s.find('/', slash + 1) != std::string::npos) {
      return {std::string("a qualified name ") + kQualifiedPartMsg +
              " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"};
    }
    std::string prefix = s.substr(0, slash);
    name = s.substr(slash + 1);
    if (prefix.empty()) out.push_back("prefix part must be non-empty");
    else
      for (const auto& m : DNS1123Subdomain(prefix)) out.push_back("prefix part " + m);
  }
  if (name.empty()) out.push_back("name part must be non-empty");
  else if (name.size() > 63) out.push_back("name part " + maxLength(63));
  // An empty name part, as in "example.com/", fails this as well and gets two messages.
  if (!isQualifiedPart(name)) out.push_back(std::string("name part ") + kQualifiedPartMsg);
  return out;
}

std::vector<std::string> LabelValue(const std::string& s) {
  std::vector<std::string> out;
  if (s.size() > 63) out.push_back(maxLength(63));
  // The empty value is allowed, though isQualifiedPart itself refuses it.
  if (!s.empty() && !isQualifiedPart(s)) out.push_back(kLabelValueMsg);
  return out;
}

std::vector<std::string> PortName(const std::string& s) {
  std::vector<std::string> out;
  if (s.size() > 15) out.push_back("must be no more than 15 characters");
  // The two flags are independent: "8080" is valid but has no letter, while "HTTP" fails both,
  // since upper case counts neither as a letter nor as an allowed character.
  bool letter = false, valid = true;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') letter = true;
    else if (!lowerAlnum(c) && c != '-') valid = false;
  }
  if (!valid) out.push_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
  if (!letter) out.push_back("must contain at least one letter (a-z)");
  if (s.find("--") != std::string::npos) out.push_back("must not contain consecutive hyphens");
  if (!s.empty() && (s.front() == '-' || s.back() == '-')) out.push_back("must not begin or end with a hyphen");
  return out;
}

}  // namespace kubeapi::validation
