#include "json/reader.hpp"

#include <charconv>
#include <cmath>

namespace tarvok::json {

namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal whose conversion left the double range is tiny (rounds to zero)
// rather than huge: compares its decimal order of magnitude with zero.
bool literal_is_tiny(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long int_sig = 0;
  bool leading = true;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (leading && lit[i] == '0') continue;
    leading = false;
    ++int_sig;
  }
  long long frac_zeros = 0;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    bool counting = int_sig == 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (counting && lit[i] == '0') {
        ++frac_zeros;
      } else {
        counting = false;
      }
    }
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && is_digit(lit[i]); ++i) exp = std::min(exp * 10 + (lit[i] - '0'), 1000000LL);
    if (neg) exp = -exp;
  }
  const long long magnitude = (int_sig > 0 ? int_sig - 1 : -(frac_zeros + 1)) + exp;
  return magnitude < 0;
}

}  // namespace

std::string Number::describe() const {
  switch (type) {
    case Type::PosInt:
      return found_unsigned(u);
    case Type::NegInt:
      return found_integer(i);
    case Type::Float:
      return found_float(f);
  }
  return {};
}

JsonError Reader::error(std::string_view message) const {
  if (!positioned_) return JsonError{std::string(message), std::nullopt, std::nullopt};
  const std::size_t end = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::string(message), line, end - line_start};
}

JsonError Reader::fail_at_next(std::string_view message) {
  if (!at_end()) ++pos_;
  return error(message);
}

void Reader::skip_ws() {
  while (!at_end()) {
    const auto c = cur();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

JsonResult<Kind> Reader::peek() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  switch (cur()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (cur() == '-' || is_digit(cur())) return Kind::Number;
      return std::unexpected(fail_at_next(msg::kExpectedValue));
  }
}

Status Reader::literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (text_[pos_] != c) return std::unexpected(fail_at_next(msg::kInvalidLiteral));
    ++pos_;
  }
  return {};
}

JsonError Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case Kind::Null:
      if (auto st = literal("null"); !st) return std::move(st).error();
      found = kFoundNull;
      break;
    case Kind::Bool: {
      const bool v = cur() == 't';
      if (auto st = literal(v ? "true" : "false"); !st) return std::move(st).error();
      found = found_boolean(v);
      break;
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n).error();
      found = n->describe();
      break;
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      found = found_string(*s);
      break;
    }
    case Kind::Array:
      ++pos_;
      found = kFoundSequence;
      break;
    case Kind::Object:
      ++pos_;
      found = kFoundMap;
      break;
  }
  return error(json::invalid_type(found, expected));
}

Status Reader::read_null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Null) return std::unexpected(invalid_type(expected));
  return literal("null");
}

JsonResult<bool> Reader::take_null() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Null) return false;
  if (auto st = literal("null"); !st) return std::unexpected(std::move(st).error());
  return true;
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Bool) return std::unexpected(invalid_type(expected));
  const bool v = cur() == 't';
  if (auto st = literal(v ? "true" : "false"); !st) return std::unexpected(std::move(st).error());
  return v;
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(expected));
  return parse_number();
}

JsonResult<double> Reader::read_f64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      return static_cast<double>(n->u);
    case Number::Type::NegInt:
      return static_cast<double>(n->i);
    case Number::Type::Float:
      return n->f;
  }
  return 0.0;
}

JsonResult<std::int64_t> Reader::read_i64_in(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      if (max < 0 || n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(error(invalid_value(found_unsigned(n->u), expected)));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Type::NegInt:
      if (n->i < min || n->i > max) return std::unexpected(error(invalid_value(found_integer(n->i), expected)));
      return n->i;
    case Number::Type::Float:
      break;
  }
  return std::unexpected(error(json::invalid_type(found_float(n->f), expected)));
}

JsonResult<std::uint64_t> Reader::read_u64_in(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      if (n->u > max) return std::unexpected(error(invalid_value(found_unsigned(n->u), expected)));
      return n->u;
    case Number::Type::NegInt:
      if (n->i != 0) return std::unexpected(error(invalid_value(found_integer(n->i), expected)));
      return 0;
    case Number::Type::Float:
      break;
  }
  return std::unexpected(error(json::invalid_type(found_float(n->f), expected)));
}

JsonResult<std::string_view> Reader::read_string_view(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::String) return std::unexpected(invalid_type(expected));
  return parse_string();
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  auto s = read_string_view(expected);
  if (!s) return std::unexpected(std::move(s).error());
  out.assign(*s);
  return {};
}

Status Reader::enter() {
  ++pos_;  // the opening bracket
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error(msg::kRecursionLimit));
  ++depth_;
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonResult<bool> Reader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofList));
  const auto c = cur();
  const auto level = static_cast<std::size_t>(depth_);
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[level]) {
    first_.reset(level);
    return true;
  }
  if (c != ',') return std::unexpected(fail_at_next(msg::kExpectedListComma));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  if (cur() == ']') return std::unexpected(fail_at_next(msg::kTrailingComma));
  return true;
}

Status Reader::end_array() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofList));
  const auto c = cur();
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c != ',') {
    const bool first = first_[static_cast<std::size_t>(depth_)];
    return std::unexpected(fail_at_next(first ? msg::kTrailingCharacters : msg::kExpectedListComma));
  }
  ++pos_;
  const std::size_t comma_end = pos_;
  skip_ws();
  if (!at_end() && cur() == ']') return std::unexpected(fail_at_next(msg::kTrailingComma));
  pos_ = comma_end;
  return std::unexpected(error(msg::kTrailingCharacters));
}

Status Reader::begin_object(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != Kind::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonResult<std::optional<std::string_view>> Reader::next_key() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofObject));
  const auto level = static_cast<std::size_t>(depth_);
  if (cur() == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (first_[level]) {
    first_.reset(level);
  } else {
    if (cur() != ',') return std::unexpected(fail_at_next(msg::kExpectedObjectComma));
    ++pos_;
    skip_ws();
    if (at_end()) return std::unexpected(error(msg::kEofObject));
    if (cur() == '}') return std::unexpected(fail_at_next(msg::kTrailingComma));
  }
  if (cur() != '"') return std::unexpected(fail_at_next(msg::kKeyMustBeString));
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key).error());
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofObject));
  if (cur() != ':') return std::unexpected(fail_at_next(msg::kExpectedColon));
  ++pos_;
  return std::optional<std::string_view>(*key);
}

Status Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (*kind) {
    case Kind::Null:
      return literal("null");
    case Kind::Bool:
      return literal(cur() == 't' ? "true" : "false");
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s).error());
      return {};
    }
    case Kind::Array:
    case Kind::Object:
      return skip_container();
  }
  return {};
}

Status Reader::skip_container() {
  const bool array = cur() == '[';
  if (auto st = enter(); !st) return st;
  while (true) {
    if (array) {
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return {};
    } else {
      auto key = next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) return {};
    }
    if (auto st = skip_value(); !st) return st;
  }
}

Status Reader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(fail_at_next(msg::kTrailingCharacters));
  return {};
}

JsonResult<std::string_view> Reader::parse_string() {
  ++pos_;  // the opening quote
  std::size_t run = pos_;
  bool escaped = false;
  while (true) {
    if (at_end()) return std::unexpected(error(msg::kEofString));
    const auto c = cur();
    if (c == '"') {
      const std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      scratch_.append(tail);
      return std::string_view(scratch_);
    }
    if (c < 0x20) return std::unexpected(fail_at_next(msg::kControlCharacter));
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // One UTF-8 sequence: lead byte, then continuation bytes within the ranges that exclude
      // overlong forms, surrogates and code points beyond U+10FFFF.
      std::size_t len = 0;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return std::unexpected(fail_at_next(msg::kInvalidCodePoint));
      }
      ++pos_;
      for (std::size_t k = 1; k < len; ++k) {
        if (at_end()) return std::unexpected(error(msg::kEofString));
        const auto b = cur();
        if (b < lo || b > hi) return std::unexpected(fail_at_next(msg::kInvalidCodePoint));
        lo = 0x80;
        hi = 0xBF;
        ++pos_;
      }
      continue;
    }
    // A backslash escape: the text so far moves to the scratch buffer.
    if (!escaped) {
      scratch_.clear();
      escaped = true;
    }
    scratch_.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofString));
    const auto e = cur();
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(static_cast<char>(e));
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [this]() -> JsonResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(error(msg::kEofString));
            const int h = hex_value(cur());
            if (h < 0) return std::unexpected(fail_at_next(msg::kInvalidEscape));
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp).error());
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::unexpected(error(msg::kInvalidCodePoint));
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (at_end()) return std::unexpected(error(msg::kEofString));
            return std::unexpected(error(msg::kInvalidCodePoint));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low).error());
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error(msg::kInvalidCodePoint));
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(scratch_, *cp);
        break;
      }
      default:
        return std::unexpected(error(msg::kInvalidEscape));
    }
    run = pos_;
  }
}

JsonResult<Number> Reader::parse_number() {
  const std::size_t start = pos_;
  const bool neg = cur() == '-';
  if (neg) ++pos_;
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  std::uint64_t mag = 0;
  bool overflow = false;
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) {
      const unsigned d = cur() - '0';
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(fail_at_next(msg::kInvalidNumber));
  }
  bool is_float = false;
  if (!at_end() && cur() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  Number n;
  if (!is_float && !overflow) {
    constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
    if (!neg) {
      n.type = Number::Type::PosInt;
      n.u = mag;
      return n;
    }
    if (mag <= kNegLimit) {
      n.type = Number::Type::NegInt;
      n.i = mag == kNegLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      return n;
    }
  }
  const std::string_view lit = text_.substr(start, pos_ - start);
  n.type = Number::Type::Float;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (!literal_is_tiny(lit)) return std::unexpected(error(msg::kNumberOutOfRange));
    n.f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(n.f)) {
    return std::unexpected(error(msg::kNumberOutOfRange));
  }
  return n;
}

Status read_json(Reader& r, std::string& out) {
  return r.read_string(out);
}

Status read_json(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return std::unexpected(std::move(v).error());
  out = *v;
  return {};
}

Status read_json(Reader& r, double& out) {
  auto v = r.read_f64();
  if (!v) return std::unexpected(std::move(v).error());
  out = *v;
  return {};
}

}  // namespace tarvok::json
