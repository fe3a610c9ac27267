// The report poll's later members, where they are pure: keys left out as repeated, the size
// and age bounds, when to poll again, and the log line of each report status.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feed/outcome_log.hpp"
#include "feed/reader.hpp"
#include "feed/records.hpp"
#include "feed/schedule.hpp"
#include "feed/select.hpp"
#include "platform/http_date.hpp"

namespace {

using namespace lf::feed;

// The guids of a reply, in order.
std::vector<std::string> guids_of(const std::string& reply) {
  std::vector<std::string> out;
  const std::string mark = "\"guid\":\"";
  for (auto at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at)) {
    at += mark.size();
    out.push_back(reply.substr(at, reply.find('"', at) - at));
  }
  return out;
}

TEST(Records, LeavesOutAKeyReturnedEarlierInTheReply) {
  // A title over a MiB starts a new piece, so that repeated items lie on both sides of one.
  const std::string long_title(std::size_t{1} << 20, 'x');
  const std::vector<std::vector<std::pair<std::string, std::string>>> feeds = {
      {{"A", "a"}, {"B", "b"}, {"A again", "a"}, {long_title, "c"}, {"B again", "b"}, {"D", "d"}},
      {{"D there", "d"}, {"E", "e"}, {"A there", "a"}},
      {},
      {{"E last", "e"}},
      // Two keys that differ only in bytes that are not UTF-8 are written alike, and are one
      // key to the host.
      {{"F", "f\xFF"}, {"F again", "f\xFE"}}};
  for (const bool report : {true, false}) {
    SCOPED_TRACE(report);
    std::vector<ItemsJson> items;
    std::vector<FeedReport> reports(feeds.size());
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      items.emplace_back(f);
      for (const auto& [title, guid] : feeds[f]) {
        items.back().add(PollItem{title, "magnet:?x", guid, "h"}, report);
        ++reports[f].fresh;
      }
    }
    const std::string reply =
        write_poll_reply(std::move(items), feeds.size(), report ? &reports : nullptr);
    EXPECT_EQ(guids_of(reply),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f\xEF\xBF\xBD"}));
    EXPECT_EQ(reply.find(",,"), std::string::npos);
    EXPECT_EQ(reply.find("[,"), std::string::npos);
    EXPECT_EQ(reply.find(",]"), std::string::npos);
    EXPECT_NE(reply.find(long_title), std::string::npos);
    if (!report) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    for (const FeedReport& r : reports) counts.emplace_back(r.fresh, r.repeated);
    EXPECT_EQ(counts, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {4, 2}, {1, 2}, {0, 0}, {0, 1}, {1, 1}}));
    EXPECT_EQ(reply.find("A there"), std::string::npos);
    EXPECT_NE(reply.find(R"("guid":"e","feed":"h","feedIndex":1,)"), std::string::npos);
    EXPECT_NE(reply.find(R"("repeated":2,)"), std::string::npos);
  }
  // A reply without repeats is written as before.
  std::vector<ItemsJson> plain(1);
  plain[0].add(PollItem{"A", "m", "a", "h"});
  plain[0].add(PollItem{"B", "m", "b", "h"});
  EXPECT_EQ(write_poll_reply(std::move(plain), 1),
            R"({"items":[{"title":"A","magnet":"m","guid":"a","feed":"h"},)"
            R"({"title":"B","magnet":"m","guid":"b","feed":"h"}],"checked":1})");
}

TEST(Records, SizeAndAgeBoundsAreWholeNumbers) {
  auto ok = decode_poll_req(
      R"({"feeds":[{"url":"u","minSize":0,"maxSize":18446744073709551615,)"
      R"("maxAgeSeconds":86400},{"url":"v","minSize":null},{"url":"w","minSize":5,"maxSize":5}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->feeds[0].min_size->value, 0u);
  EXPECT_EQ(ok->feeds[0].max_size->value, 18446744073709551615u);
  EXPECT_EQ(ok->feeds[0].max_age_seconds->value, 86400u);
  EXPECT_FALSE(ok->feeds[1].min_size || ok->feeds[1].max_size || ok->feeds[1].max_age_seconds);

  const struct {
    const char* members;
    const char* path;
    const char* says;
  } bad[] = {
      {R"("minSize":-1)", "feeds[0].minSize", "invalid value: integer `-1`"},
      {R"("maxSize":1.5)", "feeds[0].maxSize", "expected a whole number, 0 or more"},
      {R"("maxSize":1e3)", "feeds[0].maxSize", "expected a whole number, 0 or more"},
      {R"("maxAgeSeconds":"3600")", "feeds[0].maxAgeSeconds", "invalid type: string"},
      {R"("maxAgeSeconds":true)", "feeds[0].maxAgeSeconds", "invalid type"},
      {R"("maxSize":18446744073709551616)", "feeds[0].maxSize", "expected a whole number"},
      {R"("minSize":900,"maxSize":600)", "feeds[0]", "minSize is larger than maxSize"},
  };
  for (const auto& b : bad) {
    const std::string body = std::string(R"({"feeds":[{"url":"u",)") + b.members + "}]}";
    auto r = decode_poll_req(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().path, b.path) << body;
    EXPECT_NE(r.error().message.find(b.says), std::string::npos)
        << body << " -> " << r.error().message;
  }
}

TEST(Select, SizeAndAgeBoundsPassOverOnlyItemsThatStateThem) {
  auto doc = parse_feed_document(
      "<rss><channel>"
      "<item><title>small</title><link>magnet:?a</link><enclosure length='100'/>"
      "<pubDate>Thu, 01 Jan 2026 00:00:00 GMT</pubDate></item>"
      "<item><title>mid</title><link>magnet:?b</link><enclosure length='700'/>"
      "<pubDate>Mon, 01 Dec 2025 00:00:00 GMT</pubDate></item>"
      "<item><title>large</title><link>magnet:?c</link><enclosure length='900'/></item>"
      "<item><title>unsized</title><link>magnet:?d</link></item>"
      "</channel></rss>");
  ASSERT_TRUE(doc);
  const std::int64_t new_year = 1767225600;  // 2026-01-01T00:00:00Z
  const struct {
    std::optional<std::uint64_t> min, max;
    std::optional<std::int64_t> since;
    std::vector<std::string> titles;
  } cases[] = {
      {{}, {}, {}, {"small", "mid", "large", "unsized"}},
      {600, 800, {}, {"mid", "unsized"}},
      {700, 700, {}, {"mid", "unsized"}},
      {{}, 100, {}, {"small", "unsized"}},
      {901, {}, {}, {"unsized"}},
      {{}, {}, new_year, {"small", "large", "unsized"}},
      {{}, {}, new_year + 1, {"large", "unsized"}},
      {{}, 800, new_year - 86400 * 31, {"small", "mid", "unsized"}},
  };
  const SeenSet none;
  for (const auto& c : cases) {
    ItemRules rules{nullptr, nullptr, &none, "l", false};
    rules.min_size = c.min;
    rules.max_size = c.max;
    rules.published_since = c.since;
    std::vector<std::string> titles;
    for (Node item : feed_items(*doc)) {
      if (auto judged = judge_item(item, rules); judged.accepted)
        titles.push_back(judged.accepted->title);
    }
    EXPECT_EQ(titles, c.titles) << c.min.value_or(0) << ".." << c.max.value_or(0) << " since "
                                << c.since.value_or(0);
  }
}

TEST(Schedule, CacheLifetimeIsMaxAgeElseExpiresLessDate) {
  const auto now = *lf::platform::http_date::parse("Thu, 01 Jan 2026 00:00:00 GMT");
  using O = std::optional<std::string_view>;
  const struct {
    O cache_control, expires, date;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"max-age=600", {}, {}, 600},
      {"public, MAX-AGE=\"120\" ,must-revalidate", {}, {}, 120},
      {"max-age=60, max-age=30", {}, {}, 60},
      {"max-age=0", "Thu, 01 Jan 2026 01:00:00 GMT", {}, 0},
      {"no-cache", "Thu, 01 Jan 2026 00:10:00 GMT", "Wed, 31 Dec 2025 23:50:00 GMT", 1200},
      {"s-maxage=100", {}, {}, {}},
      {"max-age=ten", "Thu, 01 Jan 2026 00:05:00 GMT", {}, 300},
      {{}, "Thu, 01 Jan 2026 00:05:00 GMT", "not a date", 300},
      {{}, "Wed, 31 Dec 2025 00:00:00 GMT", {}, 0},
      {{}, "0", {}, 0},
      {"max-age=99999999999999999999999", {}, {}, std::int64_t{1} << 40},
      {{}, {}, "Thu, 01 Jan 2026 00:00:00 GMT", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_lifetime(c.cache_control, c.expires, c.date, now), c.seconds)
        << c.cache_control.value_or("-") << " | " << c.expires.value_or("-");
  }
}

TEST(Schedule, DocumentIntervalIsTheLargerOfTtlAndSyndication) {
  const std::string sy = " xmlns:sy='http://purl.org/rss/1.0/modules/syndication/'";
  const struct {
    std::string document;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"<rss><channel><ttl>60</ttl></channel></rss>", 3600},
      {"<rss><channel><ttl> 15 </ttl><item><ttl>600</ttl></item></channel></rss>", 900},
      {"<rss" + sy +
           "><channel><ttl>10</ttl><sy:updatePeriod>hourly</sy:updatePeriod>"
           "<sy:updateFrequency>2</sy:updateFrequency></channel></rss>",
       1800},
      {"<rss" + sy +
           "><channel><ttl>45</ttl><sy:updatePeriod>Hourly</sy:updatePeriod>"
           "<sy:updateFrequency>2</sy:updateFrequency></channel></rss>",
       2700},
      {"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
       "xmlns='http://purl.org/rss/1.0/'" +
           sy + "><channel><sy:updatePeriod>weekly</sy:updatePeriod></channel></rdf:RDF>",
       86400},
      {"<feed xmlns='http://www.w3.org/2005/Atom'" + sy +
           "><sy:updatePeriod>hourly</sy:updatePeriod><sy:updateFrequency>4</sy:updateFrequency>"
           "</feed>",
       900},
      {"<rss" + sy + "><channel><sy:updateFrequency>24</sy:updateFrequency></channel></rss>", 3600},
      {"<rss" + sy +
           "><channel><sy:updatePeriod>hourly</sy:updatePeriod>"
           "<sy:updateFrequency>0</sy:updateFrequency></channel></rss>",
       3600},
      {"<rss" + sy + "><channel><sy:updatePeriod>fortnightly</sy:updatePeriod></channel></rss>",
       {}},
      {"<rss><channel><ttl>soon</ttl></channel></rss>", {}},
      {"<rss><channel><ttl>100000</ttl></channel></rss>", 86400},
      {"<rss><channel><title>t</title></channel></rss>", {}},
  };
  for (const auto& c : cases) {
    auto doc = parse_feed_document(c.document);
    ASSERT_TRUE(doc) << c.document;
    EXPECT_EQ(document_poll_interval(*doc), c.seconds) << c.document;
  }
}

TEST(Schedule, NextPollAfterIsTheLargestGivenUpToADay) {
  EXPECT_EQ(next_poll_after({}), std::nullopt);
  EXPECT_EQ(next_poll_after({std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(next_poll_after({std::nullopt, 5, 3}), 5);
  EXPECT_EQ(next_poll_after({0}), 0);
  EXPECT_EQ(next_poll_after({120, 90000}), 86400);
}

// The one table of what a feed's log line says for each status of its report.
TEST(OutcomeLog, SaysWhatTheReportSays) {
  const struct {
    FeedStatus status;
    std::optional<long> http_status;
    std::optional<std::string> error;
    std::optional<std::string> words;
  } cases[] = {
      {FeedStatus::ok, 200, {}, {}},
      {FeedStatus::not_modified, 304, {}, {}},
      {FeedStatus::http_error, 403, {}, "answered HTTP 403"},
      {FeedStatus::not_a_feed, 200, "an HTML page", "is not a feed: an HTML page"},
      {FeedStatus::unreadable, 200, "mismatched tag at line 1, column 30",
       "not read: mismatched tag at line 1, column 30"},
      {FeedStatus::failed,
       {},
       "Couldn't connect to server",
       "not fetched: Couldn't connect to server"},
      {FeedStatus::resting,
       {},
       "its host asked for rest, 110 s more",
       "not fetched: its host asked for rest, 110 s more"},
      {FeedStatus::refused,
       {},
       "not an http or https URL",
       "not fetched: not an http or https URL"},
  };
  std::set<FeedStatus> covered;
  for (const auto& c : cases) {
    FeedReport report;
    report.status = c.status;
    report.http_status = c.http_status;
    report.error = c.error;
    EXPECT_EQ(outcome_words(report), c.words) << status_name(c.status);
    covered.insert(c.status);
  }
  EXPECT_EQ(covered.size(), std::size(cases));
}

}  // namespace
