#include "ferrowick/pkg/jsonrpc/decoder.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace ferrowick::jsonrpc {
namespace {

using support::json::Json;

// An input iterator over the decoder; comparing with the end iterator may block for data.
class Iter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Iter() = default;
  explicit Iter(StreamDecoder* d) : d_(d) {}
  char operator*() const { return d_->Current(); }
  Iter& operator++() {
    d_->Advance();
    return *this;
  }
  Iter operator++(int) {
    Iter t = *this;
    d_->Advance();
    return t;
  }
  bool operator==(const Iter& o) const {
    if (d_ == o.d_) return true;
    StreamDecoder* d = d_ ? d_ : o.d_;
    return !d->More();
  }
  bool operator!=(const Iter& o) const { return !(*this == o); }

 private:
  StreamDecoder* d_ = nullptr;
};

// Builds the value like the library's own DOM builder, but refuses deep nesting and keeps the
// syntax error's text instead of throwing.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit Builder(Json& out) : json_sax_dom_parser(out, false) {}
  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    depth_--;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    depth_--;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& tok, const Exception& ex) {
    if (error.empty()) error = ex.what();
    return json_sax_dom_parser::parse_error(pos, tok, ex);
  }
  std::string error;

 private:
  bool enter() {
    if (++depth_ > StreamDecoder::kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    return true;
  }
  int depth_ = 0;
};

}  // namespace

bool StreamDecoder::fill() {
  if (err_) return false;
  if (pos_ == end_) pos_ = end_ = 0;
  if (buf_.size() - end_ < 4096) {
    if (pos_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < 4096) buf_.resize(std::max<size_t>(buf_.size() * 2, 64 * 1024));
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = support::ErrnoError("read", errno);
      return false;
    }
    if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
      err_ = support::Error::New("use of closed network connection");
      return false;
    }
    ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err_ = support::ErrnoError("read", errno);
      return false;
    }
    if (r == 0) {
      err_ = support::Error::New("EOF");
      return false;
    }
    end_ += static_cast<size_t>(r);
    return true;
  }
}

bool StreamDecoder::More() {
  if (taken_ >= kMaxValueBytes) return false;
  return pos_ < end_ || fill();
}

support::Result<char> StreamDecoder::PeekNonBlank() {
  // A failed read is not sticky: the next cycle tries the connection again.
  err_ = support::Error();
  for (;;) {
    while (pos_ < end_) {
      char c = buf_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
      pos_++;
    }
    if (!fill()) return err_;
  }
}

support::Result<Json> StreamDecoder::Decode() {
  err_ = support::Error();
  taken_ = 0;
  Json out;
  Builder b(out);
  bool ok = Json::sax_parse(Iter(this), Iter(), &b, nlohmann::json::input_format_t::json, false);
  if (ok && !b.is_errored()) return out;
  if (err_) return err_;
  if (taken_ >= kMaxValueBytes) return support::Error::New("value exceeds 64 MiB");
  return support::Error::New(b.error.empty() ? "invalid value" : b.error);
}

void StreamDecoder::Reset() {
  pos_ = end_ = 0;
  err_ = support::Error();
}

}  // namespace ferrowick::jsonrpc
