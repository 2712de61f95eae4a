/*
 * Reads JSON through event callbacks that build the value on a stack of open containers, writes
 * values back as compact text, and extracts id lists. parse_json_strict drives StrictSax, whose
 * callbacks return false to stop the parse at the first fault and keep its text for the caller.
 * append_compact recurses through a sorted-key value and hands the library whatever it does not
 * format itself. parse_id_list_text vets a stored array with the strict parser, then shares the
 * filtering and sorting of read_id_list.
 */
#include "core/json_strict.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/json_text.h"
#include "core/text_units.h"

namespace veko {
namespace {

// Builds the value like nlohmann's own DOM parser, but refuses a repeated key.
class StrictSax {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return put(OrderedJson(nullptr)); }
  bool boolean(bool v) { return put(OrderedJson(v)); }
  bool number_integer(number_integer_t v) { return put(OrderedJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(OrderedJson(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(OrderedJson(v)); }
  bool string(string_t& v) { return put(OrderedJson(std::move(v))); }
  bool binary(binary_t&) { return fault("binary values are not JSON"); }

  explicit StrictSax(std::size_t max_depth) : max_depth_(max_depth) {}

  bool start_object(std::size_t) {
    // The stack holds the containers still open, so its size is the current depth: with a limit of
    // 2, "[[1]]" passes and "[[[" stops at the third bracket. start_array applies the same test.
    if (stack_.size() >= max_depth_) return fault("nesting too deep");
    stack_.push_back(Frame{OrderedJson::object(), {}});
    return true;
  }
  // The previous member's value is already stored when the next key arrives, even if it was a
  // nested container, so looking in the object finds every earlier key. The name then waits in the
  // frame until put() uses it.
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (f.value.contains(k)) return fault(fmt::format("duplicate field `{}`", k));
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (stack_.size() >= max_depth_) return fault("nesting too deep");
    stack_.push_back(Frame{OrderedJson::array(), {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The first error text wins; later ones do not overwrite it.
    if (error_.empty()) error_ = fmt::format("{} at byte {}", short_message(ex.what()), position);
    return false;
  }

  // Moves the root out, so call it once, after a successful parse.
  OrderedJson take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // One open container; `key` is the member name waiting for its value and stays empty for arrays.
  struct Frame {
    OrderedJson value;
    std::string key;
  };

  static std::string short_message(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." → after "]"
    auto p = what.find("] ");
    return std::string(p == std::string_view::npos ? what : what.substr(p + 2));
  }

  bool fault(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Stores a finished value: as the root when no container is open, under the waiting key in an
  // object, or at the end of an array.
  bool put(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object())
      f.value.emplace(std::move(f.key), std::move(v));
    else
      f.value.push_back(std::move(v));
    return true;
  }

  // The container must leave the stack before put(), so that it lands in its parent instead of in
  // itself. The outermost one finds the stack empty and becomes the root.
  bool close() {
    OrderedJson v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
  OrderedJson root_;
  std::string error_;
  std::size_t max_depth_;
};

}  // namespace

Result<OrderedJson> parse_json_strict(std::string_view text, std::size_t max_depth) {
  StrictSax sax(max_depth);
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of the input after the value, so "1 2"
    // fails.
    ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("JSON 格式無效：{}", e.what()));
  }
  if (!ok) return fail(sax.error().empty() ? std::string("JSON 格式無效") : sax.error());
  return sax.take();
}

std::string dump_compact(const OrderedJson& value) {
  // An indent of -1 selects single-line output; the replace handler matters because the default
  // one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void append_library_text(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// append_json_string copies bytes of 0x80 and above unchanged, so only valid UTF-8 may go there;
// other text takes the library's replacing path.
void append_text(std::string& out, const std::string& s) {
  if (utf8_valid(s))
    append_json_string(out, s);
  else
    append_library_text(out, nlohmann::json(s));
}

template <class N>
void append_number(std::string& out, N n) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

void append_compact(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      // get_ref reads the stored container in place, which avoids copying whole subtrees at each
      // level of recursion.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_text(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case T::string: append_text(out, value.get_ref<const std::string&>()); return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case T::null: out += "null"; return;
    case T::number_integer: append_number(out, value.get<std::int64_t>()); return;
    case T::number_unsigned: append_number(out, value.get<std::uint64_t>()); return;
    default: append_library_text(out, value); return;  // fractions, binary, discarded
  }
}

std::vector<std::int64_t> read_id_list(const OrderedJson& value) {
  std::vector<std::int64_t> ids;
  if (!value.is_array()) return ids;
  for (const auto& e : value) {
    // is_number_integer() is also true for unsigned values, so they are excluded here and
    // range-checked in their own branch.
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      const auto v = e.get<std::int64_t>();
      if (v > 0) ids.push_back(v);
    } else if (e.is_number_unsigned()) {
      const auto v = e.get<std::uint64_t>();
      // A value above INT64_MAX would turn negative in the cast, so it is dropped.
      if (v > 0 && v <= static_cast<std::uint64_t>(INT64_MAX)) ids.push_back(static_cast<std::int64_t>(v));
    }
  }
  // std::unique removes only neighbouring repeats, so the sort must come first: 5, 3, 5 becomes 3,
  // 5.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::int64_t> parse_id_list_text(std::string_view text) {
  // Stored text: only an array holding nothing but 64-bit integers counts.
  auto v = parse_json_strict(text);
  if (!v || !v->is_array()) return {};
  for (const auto& e : *v) {
    // One unfit element voids the whole list, while zero and negative integers pass and are
    // dropped later: [3,-1] gives 3, but [3,1.5] gives nothing.
    const bool i64 = e.is_number_unsigned() ? e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                                            : e.is_number_integer();
    if (!i64) return {};
  }
  return read_id_list(*v);
}

}  // namespace veko
