/*
 * Parses the text in one pass with a single cursor: the outer loop takes a record per turn, the
 * inner loop a field per turn, and a quoted field can carry the cursor across line ends. The first
 * malformed record ends the parse with an error, so a caller gets either the full list or none of
 * it. Empty text gives an empty list.
 */
#include "portreeve/csv.h"

#include <fmt/format.h>

namespace portreeve {

support::Result<std::vector<Record>> ReadRecords(std::string_view text, char sep) {
  std::vector<Record> out;
  size_t pos = 0;
  int line = 0;
  size_t want = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (pos < text.size()) {
    line++;
    size_t eol = text.find('\n', pos);
    std::string_view l = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    // The trimmed copy serves this test alone. A line of spaces is not empty here and becomes a
    // record with one empty field.
    std::string_view trimmed = l;
    if (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
    if (trimmed.empty() || trimmed[0] == '#') {
      pos = next;
      continue;
    }
    const int recordLine = line;
    Record rec;
    size_t i = pos;
    // A '\r' ends a line only before '\n' or at the end of the text; elsewhere it is field data.
    auto lineEnd = [&](size_t k) { return k >= text.size() || text[k] == '\n' || (text[k] == '\r' && (k + 1 >= text.size() || text[k + 1] == '\n')); };
    for (;;) {
      while (i < text.size() && isBlank(text[i]) && text[i] != '\r') i++;
      std::string field;
      if (i < text.size() && text[i] == '"') {
        i++;
        for (;;) {
          if (i >= text.size()) {
            return support::Error::New(fmt::format("record on line {}; parse error on line {}, column {}: extraneous or missing \" in quoted-field",
                                                   recordLine, line, 0));
          }
          char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one quote: "a""b" in quotes reads as a"b.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            i++;
            // After the closing quote only a separator or line end may follow, so "a"b is an
            // error.
            if (lineEnd(i) || text[i] == sep) break;
            return support::Error::New(fmt::format("parse error on line {}, column {}: extraneous or missing \" in quoted-field",
                                                   line, i - pos));
          }
          // Line ends inside quotes stay in the field but still count, which keeps later line
          // numbers right; recordLine keeps the record's first line.
          if (c == '\n') line++;
          field += c;
          i++;
        }
      } else {
        size_t start = i;
        while (!lineEnd(i) && text[i] != sep) {
          if (text[i] == '"') {
            return support::Error::New(fmt::format("parse error on line {}, column {}: bare \" in non-quoted-field", line,
                                                   i - start + 1));
          }
          i++;
        }
        field.assign(text.substr(start, i - start));
      }
      rec.push_back(std::move(field));
      if (i < text.size() && text[i] == sep) {
        i++;
        continue;
      }
      if (i < text.size() && text[i] == '\r') i++;
      if (i < text.size() && text[i] == '\n') i++;
      break;
    }
    pos = i;
    // A record has at least one field, so zero means that no record has been read yet.
    if (want == 0) want = rec.size();
    if (rec.size() != want) {
      return support::Error::New(fmt::format("record on line {}: wrong number of fields", recordLine));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace portreeve
