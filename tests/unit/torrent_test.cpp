// The strict bencode reader, the digests, and magnet links built from .torrent files that the
// test writes itself. The expected hashes were computed once, independently, with Python:
//   hashlib.sha1(info).hexdigest(), hashlib.sha256(info).hexdigest()
// over the info bytes below, written out as Python bytes literals.
#include "feed/torrent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "feed/bencode.hpp"
#include "feed/magnet_memory.hpp"
#include "feed/reader.hpp"
#include "feed/select.hpp"
#include "platform/digest.hpp"

namespace {

using namespace lf::feed;
using namespace std::string_literals;

// Bencode of a string.
std::string bstr(std::string_view s) {
  return std::to_string(s.size()) + ":" + std::string(s);
}

const std::string v1_info =
    "d6:lengthi1024e4:name21:Big Buck Bunny \xc3\xa9.mkv12:piece lengthi16384e"
    "6:pieces20:abcdefghijklmnopqrste";
// Keys out of order: a reader that encoded the dictionary again would sort them and hash
// other bytes.
const std::string unsorted_info = "d6:pieces20:abcdefghijklmnopqrst4:name1:x6:lengthi1ee";
const std::string file_tree =
    "d5:a.txtd0:d6:lengthi1e11:pieces root32:" + std::string(32, 'R') + "eee";
const std::string hybrid_info = "d9:file tree" + file_tree +
                                "6:lengthi1e12:meta versioni2e4:name5:a.txt"
                                "12:piece lengthi16384e6:pieces20:abcdefghijklmnopqrste";
const std::string v2_info =
    "d9:file tree" + file_tree + "12:meta versioni2e4:name5:a.txt12:piece lengthi16384ee";

std::string torrent(const std::string& info, const std::string& before_info = "") {
  return "d" + before_info + "4:info" + info + "e";
}

TEST(Digest, MatchesTheStandardVectors) {
  using lf::platform::digest::hex;
  using lf::platform::digest::sha1;
  using lf::platform::digest::sha256;
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks, and a million bytes (the FIPS 180 long-message vectors).
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex(sha1(two)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(sha256(two)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(hex(sha1(million)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(sha256(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Bencode, ReadsValuesAndLooksInsideThem) {
  const std::string doc = "d1:ai-42e1:bl0:3:xyzi0eee";
  auto v = bencode::read(doc);
  ASSERT_TRUE(v) << v.error();
  const auto members = v->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value.integer(), -42);
  EXPECT_EQ(members[1].value.bytes(), "l0:3:xyzi0ee");
  const auto elements = members[1].value.elements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].string(), "");
  EXPECT_EQ(elements[1].string(), "xyz");
  EXPECT_EQ(elements[2].integer(), 0);
  EXPECT_EQ(elements[1].integer(), std::nullopt);
  EXPECT_TRUE(elements[1].elements().empty());
  // Strings hold any bytes, NUL and 'e' included.
  const std::string raw = "3:e\0d"s;
  EXPECT_EQ(bencode::read(raw).value().string(), "e\0d"s);
}

TEST(Bencode, TheLimitsHold) {
  EXPECT_EQ(bencode::read("i9223372036854775807e").value().integer(), INT64_MAX);
  EXPECT_EQ(bencode::read("i-9223372036854775808e").value().integer(), INT64_MIN);
  const std::string deepest = std::string(64, 'l') + std::string(64, 'e');
  EXPECT_TRUE(bencode::read(deepest));
  const std::string too_deep = std::string(65, 'l') + std::string(65, 'e');
  EXPECT_FALSE(bencode::read(too_deep));
  // Depth counts what is open at once, not how many containers there are.
  std::string wide = "l";
  for (int i = 0; i < 1000; ++i) wide += "ldee";
  EXPECT_TRUE(bencode::read(wide + "e"));
}

TEST(Bencode, RefusesWhatIsNotStrictlyWellFormed) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"i03e", "integer with a leading zero"},
      {"i-0e", "minus zero"},
      {"i-03e", "negative with a leading zero"},
      {"ie", "integer without digits"},
      {"i-e", "a sign alone"},
      {"i+1e", "a plus sign"},
      {"i1.5e", "not an integer"},
      {"i9223372036854775808e", "one over the largest"},
      {"i-9223372036854775809e", "one under the smallest"},
      {"i12", "integer cut short"},
      {"03:abc", "length with a leading zero"},
      {"5:abc", "string longer than the file"},
      {"99999999999999999999999:a", "length outside 64 bits"},
      {"3abc", "length without a colon"},
      {"-1:a", "negative length"},
      {"l", "list cut short"},
      {"d1:a", "dictionary cut short after a key"},
      {"d1:ai1e", "dictionary cut short after a value"},
      {"d3:keye", "key without a value"},
      {"di1ei2ee", "integer key"},
      {"dlee1:ae", "list key"},
      {"e", "an end with nothing open"},
      {"x", "a byte that starts no value"},
      {"i1ei2e", "two values"},
      {"dex", "bytes after the end"},
      {"le\n", "a line end after the end"},
  };
  for (const auto& [doc, why] : cases) EXPECT_FALSE(bencode::read(doc)) << why;
}

TEST(Torrent, BuildsTheMagnetOfEachVersion) {
  struct Case {
    const char* what;
    std::string file;
    std::string magnet;
  } cases[] = {
      {"v1, its name percent-encoded", torrent(v1_info),
       "magnet:?xt=urn:btih:216536fedafbed22573c32d6e5ded04f0c7e25d2"
       "&dn=Big%20Buck%20Bunny%20%C3%A9.mkv"},
      {"the info bytes hashed as they stand", torrent(unsorted_info),
       "magnet:?xt=urn:btih:f21e47cd7b286d93608e2e404ef2eb014bb3bfdf&dn=x"},
      {"hybrid: both hashes, v1 first", torrent(hybrid_info),
       "magnet:?xt=urn:btih:872e4f29e966bd073be2e46ff177abe77cc36739"
       "&xt=urn:btmh:12208f52432d4c0856a68d9ffd66b12ef1ccc2ea7a74569686b1207e4b45f7642daa"
       "&dn=a.txt"},
      {"v2 only", torrent(v2_info),
       "magnet:?xt=urn:btmh:12200cd895ec28b5a0c75a62090d3d845e50654cfe2d295e30c37ad879032604370c"
       "&dn=a.txt"},
      {"no name", torrent("d6:pieces0:e"),
       "magnet:?xt=urn:btih:" +
           lf::platform::digest::hex(lf::platform::digest::sha1("d6:pieces0:e"))},
  };
  for (const Case& c : cases) {
    auto magnet = magnet_from_torrent(c.file);
    ASSERT_TRUE(magnet) << c.what << ": " << magnet.error();
    EXPECT_EQ(*magnet, c.magnet) << c.what;
  }
}

TEST(Torrent, NamesEveryTrackerOnceInOrder) {
  const std::string file =
      torrent(unsorted_info, ("8:announce" + bstr("http://a.example/ann") + "13:announce-list" +
                              "l" + "l" + bstr("http://a.example/ann") +
                              bstr("udp://b.example:80") + "e" + "l" + bstr("udp://b.example:80") +
                              bstr("http://c.example/x?k=1&p=2 3#f") + "i7e0:e" + "i1e" + "e"));
  auto magnet = magnet_from_torrent(file);
  ASSERT_TRUE(magnet) << magnet.error();
  EXPECT_EQ(*magnet,
            "magnet:?xt=urn:btih:f21e47cd7b286d93608e2e404ef2eb014bb3bfdf&dn=x"
            "&tr=http%3A%2F%2Fa.example%2Fann&tr=udp%3A%2F%2Fb.example%3A80"
            "&tr=http%3A%2F%2Fc.example%2Fx%3Fk%3D1%26p%3D2%203%23f");
  // announce-list alone
  const std::string only_list =
      torrent(unsorted_info, "13:announce-listll" + bstr("udp://t.example:1") + "ee");
  EXPECT_EQ(magnet_from_torrent(only_list).value(),
            "magnet:?xt=urn:btih:f21e47cd7b286d93608e2e404ef2eb014bb3bfdf&dn=x"
            "&tr=udp%3A%2F%2Ft.example%3A1");
}

TEST(Torrent, RefusesFilesThatAreNoTorrent) {
  const std::pair<std::string, const char*> cases[] = {
      {"i1e", "not a dictionary"},
      {"d8:announce3:urle", "no info"},
      {"d4:infoli1eee", "info not a dictionary"},
      {"d4:info" + v1_info + "4:info" + v1_info + "e", "info twice"},
      {"d4:infod4:name1:a4:name1:b6:pieces0:ee", "a key of info twice"},
      {"d4:infod4:name1:aee", "neither pieces nor meta version 2"},
      {"d4:infod12:meta versioni1e4:name1:aee", "meta version 1 without pieces"},
      {torrent(v1_info) + "x", "bytes after the file"},
      {torrent(v1_info).substr(0, 40), "cut short"},
      {"<!DOCTYPE html><html>login</html>", "an HTML page"},
  };
  for (const auto& [file, why] : cases) EXPECT_FALSE(magnet_from_torrent(file)) << why;
}

// The first item of `items`, read as an RSS channel.
struct FirstItem {
  explicit FirstItem(const std::string& items)
      : doc(parse_feed_document("<rss><channel>" + items + "</channel></rss>").value()),
        item(feed_items(doc).at(0)) {}
  Document doc;
  Node item;
};

TEST(TorrentLink, TakesTheFirstHttpLinkToATorrentFile) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<item><enclosure url='https://t.example/a.torrent'/></item>",
       "https://t.example/a.torrent"},
      {"<item><enclosure url='http://t.example/dl.php?id=1' "
       "type='Application/X-BitTorrent; x=y'/></item>",
       "http://t.example/dl.php?id=1"},
      {"<item><link> http://t.example/A.TORRENT?passkey=p </link></item>",
       "http://t.example/A.TORRENT?passkey=p"},
      {"<item><link rel='enclosure' href='https://t.example/get/7' "
       "type='application/x-bittorrent'/></item>",
       "https://t.example/get/7"},
      // Document order decides between a link and an enclosure.
      {"<item><link>http://t.example/1.torrent</link>"
       "<enclosure url='http://t.example/2.torrent'/></item>",
       "http://t.example/1.torrent"},
      {"<item><link>http://t.example/page</link>"
       "<enclosure url='http://t.example/2.torrent'/></item>",
       "http://t.example/2.torrent"},
      {"<item><enclosure url='http://t.example/dl?f=a.torrent'/></item>", std::nullopt},
      {"<item><enclosure url='ftp://t.example/a.torrent'/></item>", std::nullopt},
      {"<item><enclosure url='/relative/a.torrent'/></item>", std::nullopt},
      {"<item><enclosure url='http://t.example/a.torrent.html'/></item>", std::nullopt},
      {"<item><guid>http://t.example/a.torrent</guid></item>", std::nullopt},
      {"<item><div><enclosure url='http://t.example/a.torrent'/></div></item>", std::nullopt},
  };
  for (const auto& [items, want] : cases) {
    FirstItem f(items);
    EXPECT_EQ(torrent_link_of(f.item), want) << items;
  }
}

TEST(TorrentLink, AnItemWaitsForItsFileOnlyWhenItWouldBeReturned) {
  const SeenSet seen = make_seen_set({"seen-guid", "magnet:?xt=urn:btih:seen"});
  const auto matcher = compile_filter(std::string("1080p"));
  const auto excluded = compile_filter(std::string("cam"));
  ItemRules rules{&*matcher, &*excluded, &seen, "t.example", false, true};
  const std::string file = "<enclosure url='http://t.example/a.torrent'/>";
  struct Case {
    std::string item;
    bool waits;
    std::string guid;
  } cases[] = {
      {"<item><title>X 1080p</title><guid>g</guid>" + file + "</item>", true, "g"},
      {"<item><title>X 1080p</title>" + file + "</item>", true, ""},
      {"<item><title>X 1080p</title><guid>seen-guid</guid>" + file + "</item>", false, ""},
      {"<item><title>X 720p</title><guid>g</guid>" + file + "</item>", false, ""},
      {"<item><title>X 1080p CAM</title><guid>g</guid>" + file + "</item>", false, ""},
      {"<item><title>X 1080p</title><link>magnet:?xt=m</link>" + file + "</item>", false, ""},
      {"<item><title>X 1080p</title><infoHash>" + std::string(40, 'a') + "</infoHash>" + file +
           "</item>",
       false, ""},
  };
  for (const Case& c : cases) {
    FirstItem f(c.item);
    Judged judged = judge_item(f.item, rules);
    EXPECT_EQ(judged.torrent.has_value() && judged.accepted.has_value(), c.waits) << c.item;
    if (!c.waits) continue;
    EXPECT_EQ(judged.torrent, "http://t.example/a.torrent");
    EXPECT_EQ(judged.accepted->guid, c.guid);
    // With no key of its own, the built magnet is its key, and is tested against the seen set.
    auto done = finish_torrent_item(*judged.accepted, "magnet:?xt=urn:btih:seen", seen);
    EXPECT_EQ(done.has_value(), !c.guid.empty()) << c.item;
    const std::string built = "magnet:?xt=urn:btih:" + std::string(40, 'b');
    done = finish_torrent_item(*judged.accepted, built, seen);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->magnet, built);
    EXPECT_EQ(done->guid, c.guid.empty() ? built : c.guid);
    EXPECT_EQ(done->info_hash, std::string(40, 'b'));
  }
  // Without the switch, such an item is passed over as before.
  rules.torrent_files = false;
  FirstItem f(cases[0].item);
  EXPECT_FALSE(judge_item(f.item, rules).accepted);
}

TEST(MagnetMemory, KeepsTheMostRecentlyUsedWithinItsBytes) {
  // Room for two entries of one-byte keys and two-byte magnets, not three.
  MagnetMemory one;
  one.remember("a", "ma");
  const std::size_t two = 2 * one.remembered_bytes();
  MagnetMemory memory(two, two);
  memory.remember("a", "ma");
  memory.remember("b", "mb");
  EXPECT_EQ(memory.remembered_bytes(), two);
  EXPECT_EQ(memory.recall("a"), "ma");  // now b is the oldest
  memory.remember("c", "mc");
  EXPECT_EQ(memory.recall("b"), std::nullopt);
  EXPECT_EQ(memory.recall("a"), "ma");
  EXPECT_EQ(memory.recall("c"), "mc");
  memory.remember("a", "ma2");
  EXPECT_EQ(memory.recall("a"), "ma2");
  EXPECT_LE(memory.remembered_bytes(), two);
}

TEST(MagnetMemory, AMagnetOverItsBoundIsNotRemembered) {
  MagnetMemory memory;
  for (int i = 0; i < 100; ++i) memory.remember("small" + std::to_string(i), "magnet:?xt=s");
  const std::size_t small = memory.remembered_bytes();
  // A file of an 8 MiB name gives a magnet of up to 24 MiB: it must not push out the others.
  memory.remember("huge", std::string(max_remembered_magnet, 'h'));
  EXPECT_EQ(memory.recall("huge"), std::nullopt);
  EXPECT_EQ(memory.recall("small0"), "magnet:?xt=s");
  EXPECT_EQ(memory.remembered_bytes(), small);
  // Many large ones in a row: the oldest go, and the whole stays within the budget.
  for (int i = 0; i < 100; ++i)
    memory.remember("large" + std::to_string(i), std::string(max_remembered_magnet / 2, 'l'));
  EXPECT_LE(memory.remembered_bytes(), magnet_memory_budget);
  EXPECT_EQ(memory.recall("large99"), std::string(max_remembered_magnet / 2, 'l'));
  EXPECT_EQ(memory.recall("small99"), std::nullopt);
}

TEST(MagnetMemory, AFailedFileIsRememberedForAnHour) {
  MagnetMemory memory;
  const auto t0 = MagnetMemory::Clock::now();
  memory.remember_failure("bad", t0);
  EXPECT_TRUE(memory.failed("bad", t0 + failed_file_rest - std::chrono::seconds(1)));
  EXPECT_EQ(memory.recall("bad"), std::nullopt);  // a failure is no magnet
  EXPECT_FALSE(memory.failed("other", t0));
  EXPECT_FALSE(memory.failed("bad", t0 + failed_file_rest));
  EXPECT_FALSE(memory.failed("bad", t0));  // forgotten once the hour was over
  EXPECT_EQ(memory.remembered_bytes(), 0u);
  // A magnet in place of a failure, and the other way round.
  memory.remember_failure("file", t0);
  memory.remember("file", "magnet:?xt=f");
  EXPECT_FALSE(memory.failed("file", t0));
  EXPECT_EQ(memory.recall("file"), "magnet:?xt=f");
  memory.remember_failure("file", t0);
  EXPECT_TRUE(memory.failed("file", t0));
  EXPECT_EQ(memory.recall("file"), std::nullopt);
}

}  // namespace
