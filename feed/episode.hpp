// The episode a release title names, read from the title alone: "The.Expanse.S01E05.1080p",
// "Show.S01E05E06", "The Voice 8x25", "Jay.Leno.2012.02.22.Tim.Allen", "[Group] One Piece -
// 1071v2 [720p].mkv", "Found.in.Space.S02.720p.BluRay" (a season pack). The show's name is
// read as words, so that the spellings of one show by different groups and indexers (letter
// case, dots, underscores, dashes, a leading [group] tag, a year in parentheses or not) give
// one key. Pure: no I/O, no state, no regular expressions (a title is read word by word).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lf::feed {

struct Episode {
  // The show and what of it the release holds, canonical: "the expanse s01e05",
  // "the expanse s01e05-e06" (a run of episodes, "s01e05e07" when they skip), "one piece 1071",
  // "the daily show 2024-05-01", "the expanse s02" (a season pack).
  std::string key;
  std::string show;  // case-folded words separated by single spaces
  std::optional<int> season;
  std::optional<int> episode;                  // the one episode of a season
  std::vector<int> episodes;                   // the episodes of a multi-episode release, in order
  std::optional<int> absolute;                 // numbered through the whole show, as anime is
  std::optional<std::string> date;             // a daily show's air date, YYYY-MM-DD
  std::optional<std::string_view> resolution;  // "2160p", "1080p", "720p", "576p" or "480p"
  int proper = 0;  // how many PROPER, REPACK or RERIP the release claims, or its v2-style bumps
};

// The longest key: longer names are no show's, and the hosts' lists of keys stay bounded.
inline constexpr std::size_t max_episode_key = 1024;

// The episode the title names, or nothing: a movie, a title without an episode marker, a
// marker with no show name before it, a pack of several seasons, a disc or a volume, and a key
// that would be longer than max_episode_key.
std::optional<Episode> read_episode(std::string_view title);

// Whether a text has the form of the keys read_episode gives: case-folded words of letters
// and digits (any script) separated by single spaces, at least two of them, the last possibly
// with dashes, at most max_episode_key bytes. A key of another form can never match.
bool is_episode_key(std::string_view key);

}  // namespace lf::feed
