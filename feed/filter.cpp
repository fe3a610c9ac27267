// The engine's \d \w \s (and \b) are ASCII-only, while titles in these feeds are often in
// Japanese, Chinese or accented Latin. Before compiling, the class escapes are rewritten into
// explicit Unicode classes, inside and outside brackets. \b stays the engine's: it has no
// Unicode form and cannot be written without look-around.
#include "feed/filter.hpp"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace lf::feed {

namespace {

// word_ranges, not_word_ranges, space_ranges, not_space_ranges: the ranges of \w (as Unicode
// Technical Standard #18 defines it), \s (White_Space) and their complements, to go inside
// brackets. The build writes them from the Unicode Character Database, so the programs need no
// Unicode property data at run time.
#include "feed/filter_classes.inc"

// The replacement of a class escape; `in_brackets` when it stands inside [...].
std::string_view class_escape(char c, bool in_brackets, std::string& scratch) {
  switch (c) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 'w':
      if (in_brackets) return word_ranges;
      return scratch = "[" + std::string(word_ranges) + "]";
    case 'W':
      if (in_brackets) return not_word_ranges;
      return scratch = "[^" + std::string(word_ranges) + "]";
    case 's':
      if (in_brackets) return space_ranges;
      return scratch = "[" + std::string(space_ranges) + "]";
    case 'S':
      if (in_brackets) return not_space_ranges;
      return scratch = "[^" + std::string(space_ranges) + "]";
    default:
      return {};
  }
}

bool is_class_escape(char c) {
  return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
}

}  // namespace

std::optional<std::string> translate_filter(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::string scratch;
  int depth = 0;
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (is_class_escape(e)) {
        out += class_escape(e, in_class, scratch);
        i += 2;
        continue;
      }
      if (e == 'Q' && !in_class) {
        // \Q...\E is literal text: copied untouched, escapes and brackets included.
        const std::size_t stop = p.find("\\E", i + 2);
        const std::size_t end = stop == std::string_view::npos ? p.size() : stop + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside brackets; its ']' does not close them.
        const std::size_t stop = p.find(":]", i + 2);
        if (stop != std::string_view::npos) {
          out.append(p.substr(i, stop + 2 - i));
          i = stop + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      // A ']' right after '[' or '[^' is a literal member.
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(') {
      if (++depth > max_filter_nesting) return std::nullopt;
    } else if (c == ')' && depth > 0) {
      --depth;
    }
    out += c;
    ++i;
  }
  return out;
}

TitleMatcher::TitleMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
TitleMatcher::TitleMatcher(TitleMatcher&&) noexcept = default;
TitleMatcher& TitleMatcher::operator=(TitleMatcher&&) noexcept = default;
TitleMatcher::~TitleMatcher() = default;

bool TitleMatcher::accepts(std::string_view title) const {
  return RE2::PartialMatch(re2::StringPiece(title.data(), title.size()), *re_);
}

tl::expected<std::optional<TitleMatcher>, std::string> compile_title_pattern(
    const std::optional<std::string>& pattern, std::string_view role) {
  if (!pattern || platform::text::trim(*pattern).empty()) return std::nullopt;
  auto refuse = [&](std::string why) -> tl::unexpected<std::string> {
    platform::log::event(role, " \"", *pattern, "\" not compiled: ", why);
    return tl::unexpected(std::move(why));
  };
  // The engine refuses a pattern that is not UTF-8.
  if (!platform::text::is_valid_utf8(*pattern)) return refuse("not UTF-8");
  const auto translated = translate_filter(*pattern);
  if (!translated) return refuse("nested too deeply");
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  // RE2 gives the forward program two thirds of max_mem: this makes ~10 MiB the limit of
  // the compiled form.
  options.set_max_mem(std::int64_t{10485760} * 3 / 2);
  auto re = std::make_unique<RE2>(*translated, options);
  if (!re->ok()) return refuse(re->error());
  return TitleMatcher(std::move(re));
}

std::optional<TitleMatcher> compile_filter(const std::optional<std::string>& filter) {
  auto compiled = compile_title_pattern(filter, "filter");
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

}  // namespace lf::feed
