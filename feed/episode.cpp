// A title is split into words, and the first word (after at least one word of the show's
// name) that marks an episode decides; what comes before it is the show, what comes after it
// may say the resolution and PROPER or REPACK. Markers, in the order they are tried at a word:
//   S01E05, S01E05E06, S01E05-E07, S01E05-07    a season's episode, or a run of them
//   8x25                                        the same, written the older way
//   S02, Season 2, S2 - 05, S01 E05,            a season pack, or its episode written apart
//   Season 2 Episode 5
//   2012.02.22, 2011-05-23                      a daily show's air date
//   E334, EP07, #07                             a show numbered through, without seasons
//   Show - 07, Show - 07v2                      the same in anime groups' form
//   [Group] Show 07 (...), [Group] Show 07.mkv  the same without the dash
// Numbers inside brackets, runs and batches ("01-12", "01 & 02", "01 ~ 12"), discs, volumes
// and chapters are never an episode.
#include "feed/episode.hpp"

#include <array>
#include <cstdint>

#include "platform/text.hpp"

namespace lf::feed {

namespace {

using platform::text::ascii_iequals;
using platform::text::ascii_istarts_with;
using platform::text::ascii_lower;

constexpr char32_t typographic_apostrophe = 0x2019;

// Runs of episodes longer than this are no release of one pack (and keep the list bounded).
constexpr int max_run = 100;

struct Word {
  std::string_view text;  // as written
  std::string_view gap;   // the separators before it
};

struct Words {
  std::vector<Word> words;
  bool tagged = false;  // the title began with a [group] tag
};

// The bytes of the character at s[i]; 1 for a byte that starts none.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return i + len <= s.size() ? len : 1;
}

char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the character at s[i] separates words: ASCII other than letters, digits and the
// apostrophe ("It's"), and Unicode white space. Letters of other scripts are word characters.
bool separates(std::string_view s, std::size_t i, std::size_t len) {
  const char c = s[i];
  if (static_cast<std::uint8_t>(c) < 0x80) {
    return !(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'');
  }
  if (len == 1) return false;
  const char32_t cp = code_point(s, i, len);
  return cp != typographic_apostrophe && platform::text::is_white_space(cp);
}

bool is_file_extension(std::string_view word) {
  static constexpr std::array<std::string_view, 14> extensions = {
      "mkv", "mp4", "avi", "ts",  "m2ts", "m4v", "webm",
      "wmv", "flv", "mov", "zip", "rar",  "7z",  "iso"};
  for (std::string_view e : extensions) {
    if (ascii_iequals(word, e)) return true;
  }
  return false;
}

Words split(std::string_view title) {
  Words out;
  std::string_view rest = platform::text::trim(title);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      rest.remove_prefix(close + 1);
      out.tagged = true;
    }
  }
  out.words.reserve(24);
  std::size_t i = 0;
  std::size_t gap = 0;
  while (i < rest.size()) {
    std::size_t len = char_length(rest, i);
    if (separates(rest, i, len)) {
      i += len;
      continue;
    }
    const std::size_t begin = i;
    while (i < rest.size()) {
      len = char_length(rest, i);
      if (separates(rest, i, len)) break;
      i += len;
    }
    out.words.push_back({rest.substr(begin, i - begin), rest.substr(gap, begin - gap)});
    gap = i;
  }
  // A file name's extension is no word of the title.
  if (!out.words.empty() && out.words.back().gap.find('.') != std::string_view::npos &&
      is_file_extension(out.words.back().text))
    out.words.pop_back();
  return out;
}

// The value of `s` when it is `min` to `max` ASCII digits and nothing else.
std::optional<int> number(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::size_t leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n;
}

// "v2" after an episode number: one bump of the release; "v3", two.
std::optional<int> version_bumps(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() == 2 && (s[0] == 'v' || s[0] == 'V') && s[1] >= '1' && s[1] <= '9')
    return s[1] - '1';
  return std::nullopt;
}

struct Numbered {
  int value = 0;
  int bumps = 0;
};

// "07" or "07v2": `min` to `max` digits and perhaps a version.
std::optional<Numbered> numbered(std::string_view s, std::size_t min, std::size_t max) {
  const std::size_t digits = leading_digits(s);
  const auto value = number(s.substr(0, digits), min, max);
  const auto bumps = version_bumps(s.substr(digits));
  if (!value || !bumps) return std::nullopt;
  return Numbered{*value, *bumps};
}

// What follows the show's name in a key, and where it stands in the title.
struct Marker {
  std::size_t at = 0;    // its first word: the words before it name the show
  std::size_t next = 0;  // the first word after it
  bool refused = false;  // the title names no one episode (a pack of several seasons)
  bool pack = false;
  Episode episode;
  int bumps = 0;
};

// The separators between two words hold a dash with space around it: "Show - 07".
bool dash_spaced(std::string_view gap) {
  return gap.find('-') != std::string_view::npos &&
         gap.find_first_of(" _\t") != std::string_view::npos;
}

bool has_bracket(std::string_view gap) {
  return gap.find_first_of("([{") != std::string_view::npos;
}

// Whether what follows word i lets it stand alone as an episode number, rather than begin a
// run or a batch ("01-12", "01 ~ 12", "01 & 02", "01, 02", "01+02") or a recap between two
// episodes ("12.5").
bool stands_alone(const Words& w, std::size_t i) {
  if (i + 1 == w.words.size()) return true;
  const std::string_view gap = w.words[i + 1].gap;
  if (gap.find_first_of("&,~+") != std::string_view::npos) return false;
  if (gap == "." && number(w.words[i + 1].text, 1, 2)) return false;
  return gap.find('-') == std::string_view::npos || dash_spaced(gap);
}

// A word before a number that makes it something other than an episode's.
bool counts_other_things(std::string_view word) {
  static constexpr std::array<std::string_view, 13> words = {
      "vol",  "volume", "chapter", "ch",     "part",   "pt",     "disc",
      "disk", "dvd",    "cd",      "season", "series", "episode"};
  for (std::string_view w : words) {
    if (ascii_iequals(word, w)) return true;
  }
  return false;
}

// A disc of a box set ("Dvd3", "Disc 2"): its episodes are no release of their own.
bool is_disc(std::string_view word) {
  for (std::string_view prefix : {"dvd", "disc", "disk", "cd"}) {
    if (ascii_istarts_with(word, prefix) && number(word.substr(prefix.size()), 0, 2)) return true;
  }
  return false;
}

bool is_year(std::string_view word) {
  const auto year = number(word, 4, 4);
  return year && *year >= 1900 && *year <= 2099;
}

// "s01e05", "S01E05E06", "s1e5v2".
struct SeasonEpisodes {
  int season = 0;
  std::vector<int> episodes;
  int bumps = 0;
};
std::optional<SeasonEpisodes> season_episodes(std::string_view s) {
  if (s.size() < 4 || (s[0] != 's' && s[0] != 'S')) return std::nullopt;
  s.remove_prefix(1);
  std::size_t digits = leading_digits(s);
  const auto season = number(s.substr(0, digits), 1, 2);
  if (!season) return std::nullopt;
  s.remove_prefix(digits);
  SeasonEpisodes out{*season, {}, 0};
  while (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    digits = leading_digits(s);
    const auto episode = number(s.substr(0, digits), 1, 3);
    if (!episode) return std::nullopt;
    out.episodes.push_back(*episode);
    s.remove_prefix(digits);
  }
  const auto bumps = version_bumps(s);
  if (out.episodes.empty() || !bumps) return std::nullopt;
  out.bumps = *bumps;
  return out;
}

// "s02" alone.
std::optional<int> season_only(std::string_view s) {
  if (s.size() < 2 || (s[0] != 's' && s[0] != 'S')) return std::nullopt;
  return number(s.substr(1), 1, 2);
}

// "e05" alone, for "S01 E05".
std::optional<int> episode_only(std::string_view s) {
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return std::nullopt;
  return number(s.substr(1), 1, 3);
}

Marker series(std::size_t at, std::size_t next, int season, std::vector<int> episodes, int bumps) {
  Marker m;
  m.at = at;
  m.next = next;
  m.bumps = bumps;
  m.episode.season = season;
  if (episodes.size() == 1) {
    m.episode.episode = episodes.front();
  } else {
    m.episode.episodes = std::move(episodes);
  }
  return m;
}

Marker absolute(std::size_t at, Numbered n) {
  Marker m;
  m.at = at;
  m.next = at + 1;
  m.bumps = n.bumps;
  m.episode.absolute = n.value;
  return m;
}

Marker pack(std::size_t at, std::size_t next, int season) {
  Marker m;
  m.at = at;
  m.next = next;
  m.pack = true;
  m.episode.season = season;
  return m;
}

Marker refused() {
  Marker m;
  m.refused = true;
  return m;
}

// The run "S01E05-E07" or "S01E05-07": the episodes after the first, up to the word after the
// dash, when there is one.
void extend_run(const Words& w, std::size_t i, SeasonEpisodes& se, std::size_t& next) {
  if (i + 1 >= w.words.size() || w.words[i + 1].gap != "-") return;
  std::string_view to = w.words[i + 1].text;
  if (!to.empty() && (to[0] == 'e' || to[0] == 'E')) to.remove_prefix(1);
  const auto last = number(to, 1, 3);
  const int from = se.episodes.back();
  if (!last || *last <= from || *last - from > max_run) return;
  for (int e = from + 1; e <= *last; ++e) se.episodes.push_back(e);
  next = i + 2;
}

// The marker that word i (i >= 1) is, if any.
std::optional<Marker> marker_at(const Words& w, std::size_t i) {
  const std::vector<Word>& words = w.words;
  const std::string_view word = words[i].text;
  const bool last = i + 1 == words.size();
  const std::string_view gap_after = last ? std::string_view() : words[i + 1].gap;

  if (auto se = season_episodes(word)) {
    std::size_t next = i + 1;
    if (se->episodes.size() == 1) extend_run(w, i, *se, next);
    return series(i, next, se->season, std::move(se->episodes), se->bumps);
  }
  if (const std::size_t x = word.find_first_of("xX"); x != std::string_view::npos) {
    const auto season = number(word.substr(0, x), 1, 2);
    const auto episode = number(word.substr(x + 1), 1, 3);
    if (season && episode) return series(i, i + 1, *season, {*episode}, 0);
  }
  if (auto season = season_only(word)) {
    if (!last) {
      const Word& after = words[i + 1];
      if (after.gap == "-" && (number(after.text, 1, 2) || season_only(after.text)))
        return refused();
      if (auto episode = episode_only(after.text); episode && !has_bracket(after.gap))
        return series(i, i + 2, *season, {*episode}, 0);
      if (dash_spaced(after.gap) && !has_bracket(after.gap) && stands_alone(w, i + 1)) {
        if (auto n = numbered(after.text, 1, 3))
          return series(i, i + 2, *season, {n->value}, n->bumps);
      }
      for (std::string_view special : {"special", "specials", "extras", "bonus", "ova"}) {
        if (ascii_iequals(after.text, special)) return std::nullopt;
      }
    }
    return pack(i, i + 1, *season);
  }
  if (ascii_iequals(word, "season") && !last) {
    if (auto season = number(words[i + 1].text, 1, 2)) {
      if (i + 2 < words.size() && words[i + 2].gap == "-" && number(words[i + 2].text, 1, 2))
        return refused();
      // "Season 2 Episode 5"
      if (i + 3 < words.size() && ascii_iequals(words[i + 2].text, "episode")) {
        if (auto episode = number(words[i + 3].text, 1, 3))
          return series(i, i + 4, *season, {*episode}, 0);
      }
      return pack(i, i + 2, *season);
    }
  }
  if (i + 2 < words.size()) {
    const auto year = number(word, 4, 4);
    const auto month = number(words[i + 1].text, 2, 2);
    const auto day = number(words[i + 2].text, 2, 2);
    const std::string_view sep = words[i + 1].gap;
    if (year && month && day && is_year(word) && *month >= 1 && *month <= 12 && *day >= 1 &&
        *day <= 31 && sep.size() == 1 && sep == words[i + 2].gap &&
        std::string_view(".-_ ").find(sep[0]) != std::string_view::npos) {
      Marker m;
      m.at = i;
      m.next = i + 3;
      m.episode.date = std::string(word) + '-' + std::string(words[i + 1].text) + '-' +
                       std::string(words[i + 2].text);
      return m;
    }
  }
  for (std::string_view prefix : {"ep", "e"}) {
    if (ascii_istarts_with(word, prefix) && word.size() > prefix.size() &&
        is_digit(word[prefix.size()])) {
      if (auto n = numbered(word.substr(prefix.size()), 2, 4)) return absolute(i, *n);
    }
  }
  const std::string_view gap = words[i].gap;
  const auto n = numbered(word, 1, 4);
  if (!n) return std::nullopt;
  if (gap.find('#') != std::string_view::npos) return absolute(i, *n);
  if (has_bracket(gap) || !stands_alone(w, i)) return std::nullopt;
  if (dash_spaced(gap)) return absolute(i, *n);
  // Only spaces before it: not the end of a run ("01-12") or a decimal ("12.5").
  if (gap.find_first_not_of(" _\t") != std::string_view::npos) return std::nullopt;
  // Without the dash, only in a group's release, and only where the name ends: before a
  // bracket or at the end, not after "Vol" or "Chapter", and not a sequel's year.
  if (!w.tagged || dash_spaced(gap_after) || counts_other_things(words[i - 1].text) ||
      is_year(word))
    return std::nullopt;
  if (last) return absolute(i, *n);
  if (!has_bracket(gap_after)) return std::nullopt;
  if (gap_after.find('(') != std::string_view::npos && is_year(words[i + 1].text))
    return std::nullopt;
  return absolute(i, *n);
}

void append_two_digits(std::string& out, int n) {
  if (n < 10) out += '0';
  out += std::to_string(n);
}

// What follows the show in the key.
std::string key_suffix(const Episode& e, bool pack) {
  std::string out;
  if (e.date) return *e.date;
  if (e.absolute) return std::to_string(*e.absolute);
  out += 's';
  append_two_digits(out, *e.season);
  if (pack) return out;
  if (e.episode) {
    out += 'e';
    append_two_digits(out, *e.episode);
    return out;
  }
  bool run = true;
  for (std::size_t k = 1; k < e.episodes.size(); ++k)
    run = run && e.episodes[k] == e.episodes[k - 1] + 1;
  if (run) {
    out += 'e';
    append_two_digits(out, e.episodes.front());
    out += "-e";
    append_two_digits(out, e.episodes.back());
    return out;
  }
  for (int episode : e.episodes) {
    out += 'e';
    append_two_digits(out, episode);
  }
  return out;
}

// The word as it counts in a show's name: case-folded, without apostrophes.
void append_folded(std::string& out, std::string_view word) {
  std::string bare;
  bare.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t len = char_length(word, i);
    const bool apostrophe =
        word[i] == '\'' || (len == 3 && code_point(word, i, len) == typographic_apostrophe);
    if (!apostrophe) bare.append(word.substr(i, len));
    i += len;
  }
  if (bare.empty()) return;
  if (!out.empty()) out += ' ';
  out += platform::text::fold_case(bare);
}

std::optional<std::string_view> by_lines(int lines) {
  switch (lines) {
    case 2160:
      return "2160p";
    case 1080:
      return "1080p";
    case 720:
      return "720p";
    case 576:
      return "576p";
    case 480:
      return "480p";
    default:
      return std::nullopt;
  }
}

// "1080p", "1080i" (the same lines), "4K", "UHD", "1920x1080", "1280x720p".
std::optional<std::string_view> resolution_of(std::string_view word) {
  if (ascii_iequals(word, "4k") || ascii_iequals(word, "uhd")) return "2160p";
  auto without_scan = [](std::string_view s) {
    if (!s.empty() && (ascii_lower(s.back()) == 'p' || ascii_lower(s.back()) == 'i'))
      s.remove_suffix(1);
    return s;
  };
  const std::size_t x = word.find_first_of("xX");
  if (x == std::string_view::npos) {
    if (word.size() < 4 || without_scan(word).size() == word.size()) return std::nullopt;
    if (auto lines = number(without_scan(word), 3, 4)) return by_lines(*lines);
    return std::nullopt;
  }
  const auto width = number(word.substr(0, x), 3, 4);
  const auto height = number(without_scan(word.substr(x + 1)), 3, 4);
  if (!width || !height) return std::nullopt;
  if (auto r = by_lines(*height)) return r;
  switch (*width) {  // a frame cropped to the film's shape keeps its width
    case 3840:
      return "2160p";
    case 1920:
      return "1080p";
    case 1280:
      return "720p";
    default:
      return std::nullopt;
  }
}

// PROPER, REPACK, RERIP: one claim each; "REPACK2" claims two.
int proper_claims(std::string_view word) {
  for (std::string_view claim : {"proper", "repack", "rerip"}) {
    if (!ascii_istarts_with(word, claim)) continue;
    const std::string_view rest = word.substr(claim.size());
    if (rest.empty()) return 1;
    if (rest.size() == 1 && rest[0] >= '2' && rest[0] <= '9') return rest[0] - '0';
  }
  return 0;
}

std::optional<Episode> finish(const Words& w, Marker m) {
  std::size_t show_end = m.at;
  // "Show Complete Season 2", "Show.S02.Complete": the pack is the season's.
  if (m.pack && show_end > 1 && ascii_iequals(w.words[show_end - 1].text, "complete")) --show_end;
  Episode& e = m.episode;
  for (std::size_t k = 0; k < show_end; ++k) {
    if (is_disc(w.words[k].text)) return std::nullopt;
    append_folded(e.show, w.words[k].text);
  }
  if (e.show.empty()) return std::nullopt;
  e.key = e.show;
  e.key += ' ';
  e.key += key_suffix(e, m.pack);
  if (e.key.size() > max_episode_key) return std::nullopt;
  e.proper = m.bumps;
  for (std::size_t k = m.next; k < w.words.size(); ++k) {
    if (!e.resolution) e.resolution = resolution_of(w.words[k].text);
    e.proper += proper_claims(w.words[k].text);
  }
  return std::move(e);
}

}  // namespace

std::optional<Episode> read_episode(std::string_view title) {
  const Words w = split(title);
  for (std::size_t i = 1; i < w.words.size(); ++i) {
    auto m = marker_at(w, i);
    if (!m) continue;
    if (m->refused) return std::nullopt;
    return finish(w, std::move(*m));
  }
  return std::nullopt;
}

bool is_episode_key(std::string_view key) {
  if (key.empty() || key.size() > max_episode_key || key.front() == ' ' || key.back() == ' ' ||
      key.find("  ") != std::string_view::npos)
    return false;
  const std::size_t last_word = key.rfind(' ');
  if (last_word == std::string_view::npos) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<std::uint8_t>(c) >= 0x80) continue;
    const bool fits =
        (c >= 'a' && c <= 'z') || is_digit(c) || c == ' ' || (c == '-' && i > last_word);
    if (!fits) return false;
  }
  return platform::text::is_valid_utf8(key) && platform::text::fold_case(key) == key;
}

}  // namespace lf::feed
