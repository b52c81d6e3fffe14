#include "ostrand/pkg/yaml/decode.h"

#include <map>
#include <optional>
#include <streambuf>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "ostrand/pkg/yaml/yaml.h"

namespace ostrand::yaml {

namespace convert = data::convert;
using convert::List;
using convert::Map;
using convert::Value;

namespace {

// Hands the parser the source in pieces and stops it (end of input, with the flag set) when the
// text since the last parser event grows past the value limit, so no single token is held whole
// beyond it.
class BoundedBuf : public std::streambuf {
 public:
  BoundedBuf(std::streambuf* src, std::size_t maxGap) : src_(src), maxGap_(maxGap) {}

  std::size_t delivered() const { return delivered_; }
  void mark(std::size_t pos) { lastMark_ = pos; }
  bool tooLarge() const { return tooLarge_; }
  bool tooLong() const { return tooLong_; }
  std::size_t lastMark() const { return lastMark_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (tooLarge_ || tooLong_) return traits_type::eof();
    if (delivered_ > lastMark_ && delivered_ - lastMark_ > maxGap_) {
      tooLarge_ = true;
      return traits_type::eof();
    }
    if (delivered_ >= kMaxInputBytes) {
      tooLong_ = true;
      return traits_type::eof();
    }
    std::streamsize n = src_->sgetn(buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    delivered_ += static_cast<std::size_t>(n);
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf* src_;
  std::size_t maxGap_;
  std::size_t delivered_ = 0;
  std::size_t lastMark_ = 0;
  bool tooLarge_ = false;
  bool tooLong_ = false;
  char buf_[64 * 1024];
};

struct Stop {
  support::Error err;
};

// One object being read: the document, or the current item of its "items" list.
struct Unit {
  RefusedObject id;
  std::size_t bytes = 0;
  bool over = false;
};

class Builder : public YAML::EventHandler {
 public:
  Builder(const DecodeOptions& o, BoundedBuf& buf) : o_(o), buf_(buf) {}

  void OnDocumentStart(const YAML::Mark& m) override {
    seen(m);
    frames_.clear();
    anchors_.clear();
    doc_ = DecodedDocument{};
    docUnit_ = Unit{};
    docUnit_.id.line = m.line + 1;
    item_.reset();
    // Counted from where the document starts in the text: the buffer runs up to 64 KiB ahead of
    // the parser, so what it has delivered says nothing of how much of the document was read.
    docStart_ = m.pos >= 0 ? static_cast<std::size_t>(m.pos) : buf_.lastMark();
    values_ = 0;
  }
  void OnDocumentEnd() override {
    check();
    if (docUnit_.over) {
      doc_.value = Value();
      doc_.refused.push_back(docUnit_.id);
    }
    done_ = true;
  }
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    seen(m);
    if (keyPending()) {
      if (!o_.nullKey) fail("yaml: mapping keys must be scalars");
      setKey(o_.nullKey);
      return;
    }
    add(Value(), anchor, 1, 0, m);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    seen(m);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail("yaml: unknown anchor referenced");
    if (keyPending()) {
      const auto* s = it->second.value.As<std::string>();
      if (!s) fail("yaml: mapping keys must be scalars");
      setKey(*s);
      return;
    }
    Anchored a = it->second;
    add(std::move(a.value), 0, a.values, a.bytes, m);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    seen(m);
    if (keyPending()) {
      auto k = o_.key(tag, text);
      if (!k.ok()) fail(k.error());
      if (anchor) anchors_[anchor] = Anchored{Value(*k), 1, k->size()};
      setKey(std::move(*k));
      return;
    }
    auto v = o_.scalar(tag, text);
    if (!v.ok()) fail(v.error());
    // A lower bound of the value's JSON size once the loader's clean-up has dropped "null" members.
    add(std::move(*v), anchor, 1, text == "null" ? 0 : text.size(), m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(m, anchor, Value(List()));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(m, anchor, Value(Map()));
  }
  void OnMapEnd() override { close(); }

  bool done() const { return done_; }
  void reset() { done_ = false; }
  DecodedDocument take() { return std::move(doc_); }

  // The object being read when the read stopped.
  RefusedObject current() const { return item_ ? item_->id : docUnit_.id; }

 private:
  struct Frame {
    Value value;
    bool isMap = false;
    bool discard = false;    // part of a refused object: nothing is kept
    bool haveKey = false;    // a map's key is read, its value not yet
    std::string key;         // that key
    std::string keyInParent; // the member name this frame fills in its parent map
    YAML::anchor_t anchor = 0;
    std::size_t values = 1;  // values below and including this one
    std::size_t bytes = 1;   // lower bound of its JSON size
    int unitDepth = 0;       // 0 for the root of its object
  };
  struct Anchored {
    Value value;
    std::size_t values = 1;
    std::size_t bytes = 0;
  };

  [[noreturn]] void fail(const support::Error& e) { throw Stop{e}; }
  [[noreturn]] void fail(const std::string& text) { throw Stop{NewYAMLError(text)}; }

  void check() {
    if (buf_.tooLarge() || buf_.tooLong()) throw Stop{};
  }
  void seen(const YAML::Mark& m) {
    check();
    if (m.pos < 0) return;
    buf_.mark(static_cast<std::size_t>(m.pos));
    // Some malformed input makes the parser repeat an event at one place without end; no
    // document has more than a few events at one offset.
    if (m.pos == lastPos_) {
      if (++samePos_ > kMaxEventsAtOnePlace) fail(fmt::format("yaml: the parser makes no progress at offset {}", m.pos));
    } else {
      lastPos_ = m.pos;
      samePos_ = 0;
    }
  }
  static constexpr int kMaxEventsAtOnePlace = 10000;
  int lastPos_ = -1;
  int samePos_ = 0;
  bool keyPending() const { return !frames_.empty() && frames_.back().isMap && !frames_.back().haveKey; }
  void setKey(std::string k) {
    frames_.back().key = std::move(k);
    frames_.back().haveKey = true;
  }
  void count(std::size_t n) {
    values_ += n;
    std::size_t read = buf_.lastMark() > docStart_ ? buf_.lastMark() - docStart_ : 0;
    if (values_ > read * 4 + 1024) fail("yaml: document expands to too many values (aliases)");
  }

  // Whether the next value starts an item of the document's top-level "items" list.
  bool atItem() const {
    return frames_.size() == 2 && frames_[0].isMap && frames_[0].key == "items" && !frames_[1].isMap && !frames_[0].discard;
  }
  Unit& unit() { return item_ ? *item_ : docUnit_; }

  // Counts bytes against the current object and refuses it once it is over the limit.
  void charge(std::size_t bytes) {
    Unit& u = unit();
    u.bytes += bytes;
    if (o_.maxObjectBytes == 0 || u.over || u.bytes <= o_.maxObjectBytes) return;
    u.over = true;
    // Drop what was built: every open frame of this object keeps nothing from here on.
    std::size_t first = item_ ? 2 : 0;
    for (std::size_t i = first; i < frames_.size(); i++) {
      frames_[i].discard = true;
      frames_[i].value = Value();
    }
  }

  // Records kind, apiVersion and metadata name and namespace of the current object.
  void identify(const Value& v) {
    const auto* s = v.As<std::string>();
    if (!s || frames_.empty()) return;
    Frame& f = frames_.back();
    if (!f.isMap) return;
    RefusedObject& id = unit().id;
    if (f.unitDepth == 0) {
      if (f.key == "kind") id.kind = *s;
      if (f.key == "apiVersion") id.apiVersion = *s;
    } else if (f.unitDepth == 1 && f.keyInParent == "metadata") {
      if (f.key == "name") id.name = *s;
      if (f.key == "namespace") id.nameSpace = *s;
    }
  }

  void startItem(const YAML::Mark& m) {
    item_.emplace();
    item_->id.item = frames_[1].value.As<List>()->size();
    item_->id.line = m.line + 1;
  }

  // The member name the next value fills, counted with it (nothing for list elements).
  std::size_t keyBytes(std::size_t valueBytes) const {
    if (frames_.empty() || !frames_.back().isMap || valueBytes == 0) return valueBytes;
    return valueBytes + frames_.back().key.size();
  }

  void add(Value v, YAML::anchor_t anchor, std::size_t values, std::size_t bytes, const YAML::Mark& m) {
    count(values);
    bool item = atItem();
    if (item) startItem(m);
    if (anchor) anchors_[anchor] = Anchored{v, values, bytes};
    identify(v);
    charge(keyBytes(bytes));
    if (!frames_.empty()) {
      frames_.back().values += values;
      frames_.back().bytes += keyBytes(bytes);
    }
    put(std::move(v), item);
  }

  // Places a finished value in the open frame, or as the document.
  void put(Value v, bool item) {
    if (item) {
      if (item_->over) {
        v = Value();
        doc_.refused.push_back(item_->id);
      }
      item_.reset();
    }
    if (frames_.empty()) {
      doc_.value = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.discard) {
      f.haveKey = false;
      return;
    }
    if (f.isMap) {
      (*f.value.As<Map>())[f.key] = std::move(v);  // a repeated key keeps its last value
      f.haveKey = false;
    } else {
      f.value.As<List>()->push_back(std::move(v));
    }
  }

  void open(const YAML::Mark& m, YAML::anchor_t anchor, Value v) {
    seen(m);
    if (keyPending()) fail("yaml: mapping keys must be scalars");
    if (static_cast<int>(frames_.size()) >= o_.maxDepth) fail(fmt::format("yaml: exceeded max depth of {}", o_.maxDepth));
    count(1);
    bool item = atItem();
    if (item) startItem(m);
    charge(keyBytes(1));
    Frame f;
    f.isMap = v.Is<Map>();
    f.anchor = anchor;
    f.bytes = 1;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      if (parent.isMap) f.keyInParent = parent.key;
      f.unitDepth = item ? 0 : parent.unitDepth + 1;
      f.discard = parent.discard;
    }
    if (unit().over) f.discard = true;
    if (!f.discard) f.value = std::move(v);
    frames_.push_back(std::move(f));
  }

  void close() {
    check();
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    bool item = item_ && f.unitDepth == 0 && frames_.size() == 2;
    if (f.anchor) anchors_[f.anchor] = Anchored{f.value, f.values, f.bytes};
    if (!frames_.empty()) {
      frames_.back().values += f.values;
      frames_.back().bytes += keyBytes(f.bytes);
    }
    put(std::move(f.value), item);
  }

  const DecodeOptions& o_;
  BoundedBuf& buf_;
  std::vector<Frame> frames_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  DecodedDocument doc_;
  Unit docUnit_;
  std::optional<Unit> item_;
  std::size_t docStart_ = 0;
  std::size_t values_ = 0;
  bool done_ = false;
};

}  // namespace

support::Error NewYAMLError(std::string text) { return support::Error::WithPayload(std::move(text), YAMLError{}); }

bool IsYAMLError(const support::Error& err) { return err.As<YAMLError>() || err.As<ValueTooLarge>(); }

support::Error DecodeDocuments(std::istream& in, const DecodeOptions& opts,
                               const std::function<support::Error(DecodedDocument&&)>& onDocument) {
  if (!in.rdbuf()) return NewYAMLError("yaml: no input");
  BoundedBuf buf(in.rdbuf(), opts.maxValueBytes);
  std::istream bounded(&buf);
  Builder b(opts, buf);
  auto tooLarge = [&]() -> support::Error {
    if (buf.tooLong()) return NewYAMLError("yaml: input larger than 1 GiB");
    ValueTooLarge p{b.current(), buf.lastMark()};
    return support::Error::WithPayload(
        fmt::format("yaml: a value longer than {} bytes after offset {}", opts.maxValueBytes, buf.lastMark()), p);
  };
  try {
    YAML::Parser parser(bounded);
    for (;;) {
      b.reset();
      bool more = false;
      try {
        more = parser.HandleNextDocument(b);
      } catch (const Stop& s) {
        if (buf.tooLarge() || buf.tooLong() || !s.err) return tooLarge();
        return s.err;
      }
      if (buf.tooLarge() || buf.tooLong()) return tooLarge();
      if (!more) break;
      if (!b.done()) continue;
      if (support::Error err = onDocument(b.take())) return err;
    }
  } catch (const YAML::Exception& e) {
    if (buf.tooLarge() || buf.tooLong()) return tooLarge();
    return NewYAMLError(std::string("yaml: ") + e.what());
  }
  if (in.bad()) return NewYAMLError("yaml: read error");
  return support::Error();
}

}  // namespace ostrand::yaml
