/*
 * Builds and searches error values. Each is a shared pointer to an immutable node, and wrapping
 * adds a node that points at the cause's node, so copies are cheap and a cause lives as long as
 * its wrappers.
 */
#include "support/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace support {

void ResultHasNoValue(const Error& err) {
  std::fprintf(stderr, "fatal: value of a Result read while it holds %s%s\n", err ? "the error: " : "no value",
               err ? err.Text().c_str() : "");
  std::abort();
}

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

const std::string& Error::Text() const {
  // Gives a null error a string that the returned reference can safely point to.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  for (auto n = node_; n; n = n->cause) {
    // Compares node addresses, so two errors made separately with the same text do not match.
    if (n == sentinel.node_) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The returned pointer may refer to a fixed string instead of buf, so only s is read.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // A second capital marks an abbreviation, which keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view context, int errnum) {
  std::string text = context.empty() ? ErrnoText(errnum) : std::string(context) + ": " + ErrnoText(errnum);
  return Error::WithPayload(std::move(text), Errno{errnum});
}

}  // namespace support
