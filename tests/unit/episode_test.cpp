#include "feed/episode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "feed/reader.hpp"
#include "feed/records.hpp"
#include "feed/select.hpp"

namespace {

using namespace lf::feed;

// The titles of a sample feed of tests/data/feeds (see its SOURCES.md), as the reader gives them.
const std::set<std::string>& titles_of(const std::string& file) {
  static std::map<std::string, std::set<std::string>> cache;
  auto [it, fresh] = cache.try_emplace(file);
  if (fresh) {
    std::ifstream in(std::filesystem::path(LF_TEST_DATA) / "feeds" / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = parse_feed_document(text.str());
    EXPECT_TRUE(doc) << file;
    if (doc) {
      for (Node item : feed_items(*doc)) {
        if (auto title = child_text(item, "title")) it->second.emplace(*title);
      }
    }
  }
  return it->second;
}

// Release titles as real feeds serve them, each checked to be in the sample feed named, with
// the key, resolution and PROPER count read from it (no key: no episode).
TEST(Episode, RealReleaseTitles) {
  struct Case {
    const char* file;
    const char* title;
    const char* key;
    const char* resolution = nullptr;
    int proper = 0;
  };
  constexpr const char* nzbsu = "newznab-nzbsu-search-100-items.xml";
  constexpr const char* kickass = "kickass-torrent-ns-magneturi-bom.xml";
  constexpr const char* extra = "extratorrent-rss-cdata-title-bom.xml";
  constexpr const char* lime = "limetorrents-rss-bom.xml";
  constexpr const char* showrss = "showrss-magnet-link-and-enclosure-bom.xml";
  constexpr const char* tpb = "torznab-tpb-magnet-in-link-enclosure-and-attr.xml";
  constexpr const char* hdaccess = "torznab-hdaccess-private-no-magnet.xml";
  constexpr const char* jackett = "torznab-jackett-link-text-with-newline.xml";
  constexpr const char* doki = "doki-rss-iso-8859-1-declared.xml";
  constexpr const char* nyaa_se = "nyaa-se-legacy-rss-char-refs.xml";
  constexpr const char* nyaa_si = "nyaa-si-rss-nyaa-ns-no-magnet.xml";
  constexpr const char* tosho = "torznab-animetosho-newznab-mixed-multiline-attrs.xml";
  constexpr const char* ezrss = "ezrss-torrent-ns-magneturi-cdata-bom.xml";
  const std::vector<Case> cases = {
      // A season's episode, SxxEyy in every spelling.
      {nzbsu, "White.Collar.S03E05.720p.HDTV.X264-DIMENSION", "white collar s03e05", "720p"},
      {nzbsu, "White.Collar.S03E03.720p.HDTV.x264-CTU", "white collar s03e03", "720p"},
      {nzbsu, "The.Walking.Dead.S02E10.HDTV.x264-ASAP", "the walking dead s02e10"},
      {nzbsu, "The.Walking.Dead.S02E10.720p.HDTV.x264-IMMERSE", "the walking dead s02e10", "720p"},
      {nzbsu, "The.Walking.Dead.S02E10.iNTERNAL.720p.HDTV.x264-2HD", "the walking dead s02e10",
       "720p"},
      {nzbsu, "Luck.S01E05.HDTV.XviD-2HD", "luck s01e05"},
      {nzbsu, "Luck.S01E05.PROPER.720p.HDTV.x264-2HD", "luck s01e05", "720p", 1},
      {nzbsu, "lyxfallan.s12e04.proper.pdtv.x264-d2v", "lyxfallan s12e04", nullptr, 1},
      {nzbsu, "time.out.s13e03.pdtv.x264-d2v", "time out s13e03"},
      {nzbsu, "The.Biggest.Loser.Australia.s07e23.PDTV.XviD.BF1",
       "the biggest loser australia s07e23"},
      {nzbsu, "Fringe S04E13 720p WMVHD NeoDweezil", "fringe s04e13", "720p"},
      {nzbsu, "Grimm S01E12 Last Grimm Standing 1080i HDTV DD5.1 MPEG2-TrollHD", "grimm s01e12",
       "1080p"},
      {nzbsu, "This Old House S33E20 1080i HDTV DD5.1 MPEG2-TrollHD", "this old house s33e20",
       "1080p"},
      {nzbsu, "The River - S01E03 - Los Ciegos - 264x720p", "the river s01e03", "720p"},
      {nzbsu, "Space.1999.S01E10.1080p.BluRay.x264-aAF", "space 1999 s01e10", "1080p"},
      {nzbsu, "7.Days.NZ.S04E02.PDTV.XviD-FiHTV", "7 days nz s04e02"},
      {nzbsu, "Ax.Men.S05E07.Wake-Up.Call.720p.HDTV.x264-MOMENTUM", "ax men s05e07", "720p"},
      {nzbsu, "Heartland.CA.S05E14.HDTV.XviD-2HD", "heartland ca s05e14"},
      {nzbsu, "The.Apprentice.S12E02.HDTV.x264-BAJSKORV", "the apprentice s12e02"},
      {nzbsu, "The.Apprentice.US.S12E02.HDTV.XviD-2HD", "the apprentice us s12e02"},
      {nzbsu, "My.Kitchen.Rules.AU.S03E17.PDTV.XviD.BF1", "my kitchen rules au s03e17"},
      {nzbsu, "Wanna.BEn.S02E02.PDTV.XviD-FiHTV", "wanna ben s02e02"},
      {nzbsu, "Finding.Bigfoot.S02E08.Finding.Bigfoot.Special.HDTV.XviD-FQM",
       "finding bigfoot s02e08"},
      {nzbsu, "How.The.Celts.Saved.Britain.S01E02.BDRip.XviD-SPRiNTER",
       "how the celts saved britain s01e02"},
      {extra, "Shadowhunters.S01E06.Of.Men.and.Angels.720p.HDTV.DD5.1.MPEG2-JiTB-={SPARROW}=-",
       "shadowhunters s01e06", "720p"},
      {extra,
       "Second.Chance.2016.S01E05.Scratch.That.Glitch.720p.HDTV.DD5.1.MPEG2-JiTB-={SPARROW}=-",
       "second chance 2016 s01e05", "720p"},
      {lime, "Criminal Minds S12E13 720p HDTV x264-FLEET[PRiME]", "criminal minds s12e13", "720p"},
      {lime, "The Expanse S02E04 HDTV x264-SVA[PRiME]", "the expanse s02e04"},
      {tpb, "Series Title S05E02 HDTV x264-Xclusive [eztv]", "series title s05e02"},
      {tpb, "Series.Title.S03E19.HDTV.x264-LOL[ettv]", "series title s03e19"},
      {hdaccess, "Better Call Saul S01E05 Alpine Shepherd 1080p NF WEBRip DD5.1 x264",
       "better call saul s01e05", "1080p"},
      {hdaccess, "12 Monkeys S01E09 Tomorrow 720p WEB-DL DD5.1 H.264-BS", "12 monkeys s01e09",
       "720p"},
      {jackett, "What.Next.S01E05.HDTV.x264-FiHTV", "what next s01e05"},
      {"torrentday-rss-minimal-bom.xml", "Surviving Marriage S01E09 480p HDTV x264-mSD",
       "surviving marriage s01e09", "480p"},
      {"torznab-cardigann-no-xml-decl-no-magnet.xml",
       "American Stuff S03E02 1080p HEVC x265-MeGusta", "american stuff s03e02", "1080p"},
      {"publichd-doctype-public-only-magneturi.xml",
       "[TORRENT] Chicago.Fire.S02E18.720p.WEB-DL.DD5.1.H.264-KiNGS [PublicHD]",
       "chicago fire s02e18", "720p"},
      {"newznab-double-escaped-ampersand-title.xml",
       "Series.&amp;.Title.S02E19.EAC3.5.1.1080p.WEBRip.x265-iVy", "series amp title s02e19",
       "1080p"},
      // The older NxNN.
      {lime, "The Expanse 2x04 (720p-HDTV-x264-SVA)[VTV]", "the expanse s02e04", "720p"},
      {showrss, "The Voice 8x25", "the voice s08e25"},
      {showrss, "How It's Made 25x07 720p", "how its made s25e07", "720p"},
      {showrss, "Lip Sync Battle 1x08 720p", "lip sync battle s01e08", "720p"},
      {ezrss, "Andy McNabs Tour Of Duty Series 1 - Courage Under Fire 1x6 [DVDRIP - MVGROUP]",
       "andy mcnabs tour of duty series 1 courage under fire s01e06"},
      // A season pack, and a special of a season that is none.
      {jackett, "Found.in.Space.S02.720p.BluRay.FLAC1.0.x264-DON", "found in space s02", "720p"},
      {jackett,
       "The.Challenge.S30.Special.14.Times.Our.Challengers.Found.Their.Shit.1080p.WEB.x264-"
       "CookieMonster",
       nullptr},
      // Daily shows.
      {nzbsu, "Jay.Leno.2012.02.22.Tim.Allen.720p.HDTV.x264-BAJSKORV", "jay leno 2012-02-22",
       "720p"},
      {nzbsu, "Jimmy.Fallon.2012.02.06.The.Best.Of.720p.HDTV.x264-BAJSKORV",
       "jimmy fallon 2012-02-06", "720p"},
      {nzbsu, "Jimmy.Kimmel.2012.02.26.After.the.Oscars.Special.HDTV.XviD-2HD",
       "jimmy kimmel 2012-02-26"},
      {nzbsu, "Catch 21 2011-05-23 1080i HDTV DD2.0 MPEG2-TrollHD", "catch 21 2011-05-23", "1080p"},
      {nzbsu, "Head Rush 2010-09-17 Human Conductions 1080i HDTV DD5.1 MPEG2-TrollHD",
       "head rush 2010-09-17", "1080p"},
      {"newznab-relative-urls-trailing-space-title.xml",
       "Real.Time.With.Bill.Maher.2015.08.07.720p.HDTV.x264-BATV",
       "real time with bill maher 2015-08-07", "720p"},
      // Numbered through the show: anime groups' forms, and E/EP numbers.
      {"torznab-animetosho-magneturl-attr.xml", "[HorribleSubs] Frame Arms Girl - 07 [720p].mkv",
       "frame arms girl 7", "720p"},
      {"torznab-animetosho-magneturl-attr.xml",
       "[finFAGs]_Frame_Arms_Girl_07_(1280x720_TV_AAC)_[1262B6F7].mkv", "frame arms girl 7",
       "720p"},
      {tosho,
       "[Golumpa] Enter Peaceship Yoghurt - 01 (Achoo Senkan Yoghurt) [English Dub] [FuniDub "
       "1080p x264 AAC] [MKV] [A7E170FF]",
       "enter peaceship yoghurt 1", "1080p"},
      {nyaa_si, "[Foxy-Subs] Mahouka Koukou no Yuutousei - 08 [720p] [3194D881].mkv",
       "mahouka koukou no yuutousei 8", "720p"},
      {nyaa_si, "Fumetsu no Anata e - 19 [WEBDL 1080p] Ukr DVO", "fumetsu no anata e 19", "1080p"},
      {nyaa_se, "[Ohys-Raws] RAIL WARS! - 07 (TBS 1280x720 x264 AAC).mp4", "rail wars 7", "720p"},
      {nyaa_se, "[Arabasma.com] Naruto Shippuuden - 372 [Arabic Sub] [MQ].mp4",
       "naruto shippuuden 372"},
      {nyaa_se, "[TSRaws] Futsuu no Joshikousei ga [Locodol] Yattemita. #07 (TBS).ts",
       "futsuu no joshikousei ga locodol yattemita 7"},
      {nyaa_se, "[JIGGYSUB] KOI KOI 7 EP07 [R2DVD 420P H264 AC3]", "koi koi 7 7"},
      {"animetosho-rss-comments-two-enclosures-bom.xml", "DAYS - 05 (1280x720 HEVC2 AAC).mkv",
       "days 5", "720p"},
      {doki, "[Doki] PriPara   50 (848x480 h264 AAC) [6F0B49FD] mkv", "pripara 50", "480p"},
      {doki, "[Doki] PriPara   50 (1280x720 Hi10P AAC) [441163C4] mkv", "pripara 50", "720p"},
      {extra, "One.Piece.E334.D ED.720p.HDTV.x264-W4F-={SPARROW}=-", "one piece 334", "720p"},
      {extra, "One Piece E334 D ED 720p HDTV x264-W4F", "one piece 334", "720p"},
      {kickass, "Doctor Stranger.E03.140512.HDTV.H264.720p-iPOP.avi [CTRG]", "doctor stranger 3",
       "720p"},
      {kickass, "Triangle.E03.140512.HDTV.XViD-iPOP.avi [CTRG]", "triangle 3"},
      // Movies, specials, batches, discs, volumes, chapters and other look-alikes: none.
      {nzbsu, "Black Forest (2012) 1080i HDTV DD5.1 MPEG2-TrollHD", nullptr},
      {nzbsu, "The.84th.Annual.Academy.Awards.2012.720p.HDTV.x264-2HD", nullptr},
      {nzbsu, "Oscars.Red.Carpet.Live.2012.720p.HDTV.x264-2HD", nullptr},
      {nzbsu,
       "Star.Wars.Episode.VI.Return.Of.The.Jedi.1983.DTS-HD.DTS.MULTISUBS.1080p.BluRay.x264.HQ-"
       "TUSAHD",
       nullptr},
      {nzbsu, "Giada at Home GH0412H Pure Comfort 1080i HDTV DD5.1 MPEG2-TrollHD", nullptr},
      {nzbsu, "Chicago's Best - Western Suburbs 2 1080i HDTV DD5.1 MPEG2-TrollHD", nullptr},
      {nzbsu, "Parallel Series 2 (MOTE028D)-WEB-2012-dL", nullptr},
      {nzbsu, "National.Geographic.Forbidden.Tomb.of.Genghis.Khan.720p.HDTV.x264-GeT", nullptr},
      {hdaccess, "Wild 2014 720p BluRay DTS x264-HDAccess", nullptr},
      {hdaccess, "Absolute Power 1997.1080p BluRay Remux AVC DTS-HD MA 5.1-HDX", nullptr},
      {"torznab-cardigann-no-xml-decl-no-magnet.xml", "American Movie 2017 HDRip XviD AC3-EVO",
       nullptr},
      {"torznab-prowlarr-duplicate-guids.xml", "TRON Legacy Extras 720p BluRay x264-CtrlHD",
       nullptr},
      {tosho, "[BakedFish] Achoo Senkan Yoghurt - 01 & 02 - Batch [720p][MP4][AAC]", nullptr},
      {kickass, "Battlestar Galactica 1978 Dvd3 e09 e10 e11 e12 [NL] [FR] [ENG] Sub", nullptr},
      {"animetosho-rss-comments-two-enclosures-bom.xml",
       "[FFF] Ore Monogatari!! - Vol.01 [BD][720p-AAC]", nullptr},
      {doki, "[Doki] Hitoribocchi no OO Seikatsu   Chapter 10 [52706FCC] zip", nullptr},
      {nyaa_si, "Macross Zero (BDRip 1920x1080p x265 HEVC TrueHD, FLAC 5.1+2.0)[sxales]", nullptr},
      {"podcast-nightvale-rss-enclosures.xml", "221 - The Glow Cloud, Explained", nullptr},
      {"freebsd-xbnbt-tracker-rss-stylesheet-pi.xml", "FreeBSD-9.0-RELEASE-amd64-disc1", nullptr},
      {ezrss, "S4C I Grombil Cyfandir Pell American Interior [PDTV - MVGROUP]", nullptr},
      {"atom-magnet-enclosure-links.xml", "Передача 'Первая' (Сезон 1) [2026, WEBRip 720p]",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string title = c.title;
    EXPECT_TRUE(titles_of(c.file).count(title)) << "not a title of " << c.file;
    const auto episode = read_episode(title);
    ASSERT_EQ(episode.has_value(), c.key != nullptr) << (episode ? episode->key : "");
    if (!episode) continue;
    EXPECT_EQ(episode->key, c.key);
    EXPECT_TRUE(is_episode_key(episode->key));
    EXPECT_EQ(episode->resolution,
              c.resolution ? std::optional<std::string_view>(c.resolution) : std::nullopt);
    EXPECT_EQ(episode->proper, c.proper);
  }
}

// Every member, for each form a title may take (titles made for the case where the sample
// feeds have none).
TEST(Episode, MembersOfEachForm) {
  struct Case {
    const char* title;
    const char* key;
    const char* show;
    std::optional<int> season;
    std::optional<int> episode;
    std::vector<int> episodes;
    std::optional<int> absolute;
    std::optional<std::string> date;
    int proper;
  };
  const std::vector<Case> cases = {
      {"The.Expanse.S01E05.1080p.WEB.h264-GRP",
       "the expanse s01e05",
       "the expanse",
       1,
       5,
       {},
       {},
       {},
       0},
      {"The.Expanse.S01E05E06.720p.HDTV",
       "the expanse s01e05-e06",
       "the expanse",
       1,
       {},
       {5, 6},
       {},
       {},
       0},
      {"The.Expanse.S01E05-E07.REPACK.720p",
       "the expanse s01e05-e07",
       "the expanse",
       1,
       {},
       {5, 6, 7},
       {},
       {},
       1},
      {"The Expanse S01E05-06 720p",
       "the expanse s01e05-e06",
       "the expanse",
       1,
       {},
       {5, 6},
       {},
       {},
       0},
      {"The.Expanse.S01E05E08.720p",
       "the expanse s01e05e08",
       "the expanse",
       1,
       {},
       {5, 8},
       {},
       {},
       0},
      {"The Expanse S01 E05 720p", "the expanse s01e05", "the expanse", 1, 5, {}, {}, {}, 0},
      {"[Group] Show S2 - 05v2 [1080p].mkv", "show s02e05", "show", 2, 5, {}, {}, {}, 1},
      {"The.Expanse.S02.COMPLETE.1080p.BluRay",
       "the expanse s02",
       "the expanse",
       2,
       {},
       {},
       {},
       {},
       0},
      {"The Expanse Season 2 Episode 5 720p",
       "the expanse s02e05",
       "the expanse",
       2,
       5,
       {},
       {},
       {},
       0},
      {"The Expanse Complete Season 2 720p",
       "the expanse s02",
       "the expanse",
       2,
       {},
       {},
       {},
       {},
       0},
      {"The Daily Show 2024-05-01 Guest 720p WEB",
       "the daily show 2024-05-01",
       "the daily show",
       {},
       {},
       {},
       {},
       "2024-05-01",
       0},
      {"[SubsPlease] One Piece - 1071v2 (1080p) [0A1B2C3D].mkv",
       "one piece 1071",
       "one piece",
       {},
       {},
       {},
       1071,
       {},
       1},
      {"[Group] Show - 07v3 [720p]", "show 7", "show", {}, {}, {}, 7, {}, 2},
      {"Show.S01E05.PROPER.REPACK.720p", "show s01e05", "show", 1, 5, {}, {}, {}, 2},
      {"Show.S01E05.REPACK2.720p", "show s01e05", "show", 1, 5, {}, {}, {}, 2},
      {"Show.S01E05.RERIP.720p", "show s01e05", "show", 1, 5, {}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto e = read_episode(c.title);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, c.key);
    EXPECT_EQ(e->show, c.show);
    EXPECT_EQ(e->season, c.season);
    EXPECT_EQ(e->episode, c.episode);
    EXPECT_EQ(e->episodes, c.episodes);
    EXPECT_EQ(e->absolute, c.absolute);
    EXPECT_EQ(e->date, c.date);
    EXPECT_EQ(e->proper, c.proper);
  }
}

TEST(Episode, LookAlikesNameNoEpisode) {
  for (const char* title : {
           "The.Expanse.S01-S03.1080p.BluRay",      // several seasons
           "The Expanse Season 1-3 1080p",          // the same
           "[Group] Show - 01-12 [1080p] (Batch)",  // a run of a batch
           "[Group] Show - 01 ~ 12 [1080p]",
           "[Group] Show - 12.5 [720p].mkv",  // a recap between two episodes          // the same
           "[Group] Toy Story 4 (2019) [1080p].mkv",  // a sequel's number, then its year
           "[Group] Movie (2019) [1080p]",            // a number in brackets
           "[Group] Movie 2019 [1080p]",              // a year
           "Show Vol 2 (BD 1080p)",                   // no group: no bare number
           "S01E05.720p.HDTV",                        // no show before the marker
           "Show.E3.2019.Direct",                     // a single-digit E number
           "Show.2024.13.45.1080p",                   // no date
           "",
       }) {
    EXPECT_FALSE(read_episode(title)) << title << " gave " << read_episode(title)->key;
  }
  // A name too long for any show: its key would pass max_episode_key.
  EXPECT_TRUE(read_episode(std::string(1000, 'a') + " S01E01"));
  EXPECT_FALSE(read_episode(std::string(1100, 'a') + " S01E01"));
}

// A show's name is compared as words: its spellings by different groups give one key.
TEST(Episode, OneShowUnderEverySpelling) {
  for (const std::vector<const char*>& same : std::vector<std::vector<const char*>>{
           {"Doctor Who (2005) S01E05 720p", "Doctor.Who.2005.S01E05.720p.HDTV",
            "doctor_who_2005_s01e05", "DOCTOR-WHO-2005-S01E05", "[Group] Doctor Who 2005 S01E05",
            "Doctor  Who\t(2005) - S01E05", "Doctor\u00a0Who 2005 1x05"},
           {"Marvel's Agents of S.H.I.E.L.D. S01E01", "Marvels.Agents.of.S.H.I.E.L.D.S01E01",
            "Marvel\u2019s Agents of S H I E L D S01E01"},
           {"Ünïcödé Shöw S01E01", "ÜNÏCÖDÉ.SHÖW.S01E01", "ünïcödé_shöw_s01e01"},
           {"Мастер и Маргарита S01E01", "МАСТЕР.И.МАРГАРИТА.S01E01"},
           {"[HorribleSubs] Frame Arms Girl - 07 [720p].mkv",
            "[finFAGs]_Frame_Arms_Girl_07_(1280x720_TV_AAC)_[1262B6F7].mkv",
            "Frame Arms Girl - 07v2 (1080p)"},
       }) {
    const auto first = read_episode(same.front());
    ASSERT_TRUE(first) << same.front();
    for (const char* title : same) {
      const auto e = read_episode(title);
      ASSERT_TRUE(e) << title;
      EXPECT_EQ(e->key, first->key) << title;
      EXPECT_TRUE(is_episode_key(e->key)) << e->key;
    }
  }
  EXPECT_EQ(read_episode("Ünïcödé Shöw S01E01")->show, "ünïcödé shöw");
}

TEST(Episode, KeysHaveOneForm) {
  for (const char* key : {"the expanse s01e05", "one piece 1071", "the daily show 2024-05-01",
                          "the expanse s01e05-e06", "ünïcödé shöw s01e01", "7 days nz s04e02"})
    EXPECT_TRUE(is_episode_key(key)) << key;
  for (const char* key : {"", "expanse", "The Expanse S01E05", "the expanse  s01e05",
                          " the expanse s01e05", "the expanse s01e05 ", "the.expanse.s01e05",
                          "the-expanse s01e05", "ÜNÏCÖDÉ shöw s01e01", "the expanse\ts01e05"})
    EXPECT_FALSE(is_episode_key(key)) << key;
}

TEST(Episode, SeenEpisodesAreDecodedAndChecked) {
  auto ok = decode_poll_req(R"({"seenEpisodes":["the expanse s01e05"],"propers":true})");
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(ok->seen_episodes);
  EXPECT_EQ(ok->seen_episodes->keys, std::vector<std::string>{"the expanse s01e05"});
  EXPECT_TRUE(ok->propers);
  auto empty = decode_poll_req(R"({"seenEpisodes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->seen_episodes && empty->seen_episodes->keys.empty());
  auto absent = decode_poll_req(R"({"seenEpisodes":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->seen_episodes);
  EXPECT_FALSE(absent->propers);
  const struct {
    const char* body;
    const char* path;
    const char* says;
  } bad[] = {
      {R"({"seenEpisodes":"the expanse s01e05"})", "seenEpisodes", "expected a sequence"},
      {R"({"seenEpisodes":["a s01e01",5]})", "seenEpisodes[1]", "expected a string"},
      {R"({"seenEpisodes":["a s01e01","The Expanse S01E05"]})", "seenEpisodes[1]",
       "not an episode key"},
      {R"({"propers":"yes"})", "propers", "expected a boolean"},
  };
  for (const auto& b : bad) {
    auto r = decode_poll_req(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().path, b.path) << b.body;
    EXPECT_NE(r.error().message.find(b.says), std::string::npos) << r.error().message;
  }
}

// The guids of a reply's items, in order.
std::vector<std::string> guids_of(const std::string& reply) {
  std::vector<std::string> guids;
  constexpr std::string_view member = "\"guid\":\"";
  for (std::size_t at = reply.find(member); at != std::string::npos; at = reply.find(member, at)) {
    at += member.size();
    guids.push_back(reply.substr(at, reply.find('"', at) - at));
  }
  return guids;
}

// One item per episode in a reply: the first, across the feeds' lists in order; items without
// an episode all stay. An identity key returned earlier counts as repeated first; an item left
// out for its episode holds no identity key for the items after it.
TEST(Episode, KeepsTheFirstItemOfEachEpisodeInReplyOrder) {
  auto item = [](const char* title, const char* guid) {
    PollItem p{title, "magnet:?", guid, "h"};
    p.episode = read_episode(title);
    return p;
  };
  std::vector<ItemsJson> feeds(2);
  std::vector<FeedReport> reports(2);
  for (auto [title, guid] : {std::pair{"A.S01E01.720p", "a1"},
                             {"B.S01E01.720p", "b1"},
                             {"A.S01E01.1080p", "a2"},
                             {"Movie 2019", "m1"},
                             {"Movie 2019", "m2"},
                             {"C - 01", "c1"}}) {
    feeds[0].add(item(title, guid), false, true);
    ++reports[0].fresh;
  }
  for (auto [title, guid] : {std::pair{"B S01E01 2160p", "b2"},
                             {"D.S01E01", "d1"},
                             {"[G] C - 01v2", "c2"},
                             {"A.S01E01.720p", "a1"},
                             {"E.S01E01", "a2"}}) {
    feeds[1].add(item(title, guid), false, true);
    ++reports[1].fresh;
  }
  const std::string reply = write_poll_reply(std::move(feeds), 2, &reports);
  EXPECT_EQ(guids_of(reply), (std::vector<std::string>{"a1", "b1", "m1", "m2", "c1", "d1", "a2"}));
  EXPECT_EQ(
      std::vector<std::uint64_t>({reports[0].fresh, reports[0].known_episode, reports[0].repeated,
                                  reports[1].fresh, reports[1].known_episode, reports[1].repeated}),
      std::vector<std::uint64_t>({5, 1, 0, 2, 2, 1}));
  // Without by_episode (no seenEpisodes), episodes do not matter.
  std::vector<ItemsJson> plain(1);
  plain[0].add(item("A.S01E01.720p", "a1"));
  plain[0].add(item("A.S01E01.1080p", "a2"));
  EXPECT_EQ(guids_of(write_poll_reply(std::move(plain), 1)),
            (std::vector<std::string>{"a1", "a2"}));
}

TEST(Episode, AReportItemCarriesItsEpisode) {
  std::vector<ItemsJson> items(1);
  PollItem item{"Show.S01E05E06.PROPER.1080p", "magnet:?a", "g", "h"};
  item.episode = read_episode(item.title);
  items[0].add(item, true);
  PollItem plain{"Movie (2019)", "magnet:?b", "m", "h"};
  items[0].add(plain, true);
  PollItem anime{"[G] Show - 07v2", "magnet:?c", "c", "h"};
  anime.episode = read_episode(anime.title);
  items[0].add(anime, true);
  const std::string reply = write_poll_reply(std::move(items), 1);
  EXPECT_NE(reply.find(R"("size":null,"episode":{"key":"show s01e05-e06","show":"show",)"
                       R"("season":1,"episode":null,"episodes":[5,6],"absolute":null,)"
                       R"("date":null,"resolution":"1080p","proper":1}})"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("size":null,"episode":null})"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("episode":{"key":"show 7","show":"show","season":null,"episode":null,)"
                       R"("episodes":null,"absolute":7,"date":null,"resolution":null,"proper":1})"),
            std::string::npos)
      << reply;
}

// seenEpisodes passes an item over after the filter and exclude; a PROPER or REPACK of a known
// episode only without propers.
TEST(Episode, KnownEpisodesArePassedOverUnlessAPropersIsWanted) {
  auto doc = parse_feed_document(
      "<rss><channel>"
      "<item><title>Show.S01E05.720p</title><guid>1</guid><link>magnet:?xt=1</link></item>"
      "<item><title>Show.S01E05.REPACK.720p</title><guid>2</guid><link>magnet:?xt=2</link></item>"
      "<item><title>Show.S01E06.720p</title><guid>3</guid><link>magnet:?xt=3</link></item>"
      "<item><title>Other.S01E05.720p</title><guid>4</guid><link>magnet:?xt=4</link></item>"
      "</channel></rss>");
  ASSERT_TRUE(doc);
  const SeenSet seen;
  for (bool propers : {false, true}) {
    const KnownEpisodes known{make_seen_set({"show s01e05", "other s01e05"}), propers};
    const auto exclude = compile_filter(std::string("other"));
    ItemRules rules;
    rules.seen = &seen;
    rules.exclude = &*exclude;
    rules.known_episodes = &known;
    std::vector<std::string> returned;
    int passed_over = 0;
    for (Node node : feed_items(*doc)) {
      Judged judged = judge_item(node, rules);
      EXPECT_FALSE(judged.known_episode && judged.accepted);
      passed_over += judged.known_episode;
      if (judged.accepted) {
        EXPECT_TRUE(judged.accepted->episode);
        returned.push_back(judged.accepted->guid);
      }
    }
    // The excluded item is not counted as a known episode.
    const std::vector<std::string> expected =
        propers ? std::vector<std::string>{"2", "3"} : std::vector<std::string>{"3"};
    EXPECT_EQ(returned, expected);
    EXPECT_EQ(passed_over, propers ? 1 : 2);
  }
}

}  // namespace
