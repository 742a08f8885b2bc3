/*
 * Appends JSON text straight to one growing string as calls arrive, with no tree built first. A
 * value method calls separate(), which writes the comma and any line break still owed, then
 * appends its text and sets need_comma_ for whatever follows. Calls must come in document order,
 * since nothing here checks that keys, values and brackets fit together.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace tarvok::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class T>
void append_decimal(std::string& out, T v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion fits and res.ec needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string format_f64(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Infinities and NaN leave here as to_chars spells them; the step below would turn "inf" into
  // "inf.0".
  if (!std::isfinite(v)) return s;
  // Keep the text visibly floating point: a whole mantissa gets ".0".
  const auto e = s.find('e');
  const auto mantissa_end = e == std::string::npos ? s.size() : e;
  // 1e20 arrives as "1e+20" with mantissa_end 1 and becomes "1.0e+20"; 3 has no exponent, so ".0"
  // goes at the end.
  if (s.find('.') == std::string::npos) s.insert(mantissa_end, ".0");
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a non-ASCII byte would be negative and count as a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 flushes "a", run moves to 2, and the append after the loop
    // copies "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(c));
        break;
      case 0x08:
        out.push_back('b');
        break;
      case 0x09:
        out.push_back('t');
        break;
      case 0x0A:
        out.push_back('n');
        break;
      case 0x0C:
        out.push_back('f');
        break;
      case 0x0D:
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  if (pretty_) {
    out_.push_back(' ');
    after_key_ = true;
  }
  // The comma before this key is already out; clearing the flag keeps one from appearing between
  // key and value.
  need_comma_ = false;
}

void Writer::string(std::string_view v) {
  separate();
  append_quoted(out_, v);
  need_comma_ = true;
}

void Writer::integer(std::int64_t v) {
  separate();
  append_decimal(out_, v);
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  append_decimal(out_, v);
  need_comma_ = true;
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  separate();
  out_ += format_f64(v);
  need_comma_ = true;
}

void Writer::bytes(std::span<const std::uint8_t> v) {
  if (pretty_) {
    begin_array();
    for (const auto b : v) unsigned_integer(b);
    end_array();
    return;
  }
  separate();
  // A byte needs at most four characters ("255,") plus two brackets, so three bytes reserve 14 and
  // the buffer grows at most once.
  out_.reserve(out_.size() + 2 + v.size() * 4);
  out_.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out_.push_back(',');
    append_decimal(out_, static_cast<unsigned>(v[i]));
  }
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::raw_value(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

}  // namespace tarvok::json
