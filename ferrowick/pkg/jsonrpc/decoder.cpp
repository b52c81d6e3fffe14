#include "ferrowick/pkg/jsonrpc/decoder.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace ferrowick::jsonrpc {
namespace {

using support::json::Json;

constexpr size_t kReadSize = 64 * 1024;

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
  // Keep only the value being decoded; with none, nothing read so far is needed.
  size_t keep = decoding_ ? start_ : pos_;
  if (keep > 0) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(keep), buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= keep;
    pos_ -= keep;
    start_ = decoding_ ? 0 : pos_;
  }
  // Give back the room a large value needed once it is done with.
  if (!decoding_ && buf_.size() > kReadSize && end_ <= kReadSize) {
    buf_.resize(kReadSize);
    buf_.shrink_to_fit();
  }
  // The value being decoded never outgrows the size limit, so the buffer stays within it and one read.
  if (buf_.size() - end_ < 4096) buf_.resize(std::min(std::max(buf_.size() * 2, kReadSize), kMaxValueBytes + kReadSize));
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
  for (bool read = false;; read = true) {
    if (skipping_) {
      const void* open = std::memchr(buf_.data() + pos_, '{', end_ - pos_);
      if (open) {
        pos_ = static_cast<size_t>(static_cast<const char*>(open) - buf_.data());
        skipping_ = false;
        return '{';
      }
      pos_ = end_;
    } else {
      for (; pos_ < end_; pos_++) {
        char c = buf_[pos_];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
      }
    }
    // One read per call, so a peer that writes only junk or blanks is read at the pace of the caller.
    if (read) return support::Error::New("no value begins in what was read");
    if (!fill()) return err_;
  }
}

support::Result<Json> StreamDecoder::Decode() {
  err_ = support::Error();
  taken_ = 0;
  start_ = pos_;
  decoding_ = true;
  Json out;
  Builder b(out);
  bool ok = Json::sax_parse(Iter(this), Iter(), &b, nlohmann::json::input_format_t::json, false);
  decoding_ = false;
  if (ok && !b.is_errored()) {
    // A number ends only at the byte after it, which the parse has taken: put that byte back.
    if (out.is_number() && !err_ && taken_ < kMaxValueBytes) pos_--;
    return out;
  }
  support::Error failed = err_                         ? err_
                          : taken_ >= kMaxValueBytes ? support::Error::New("value exceeds 64 MiB")
                                                     : support::Error::New(b.error.empty() ? "invalid value" : b.error);
  pos_ = start_ + 1;
  skipping_ = true;
  return failed;
}

}  // namespace ferrowick::jsonrpc
