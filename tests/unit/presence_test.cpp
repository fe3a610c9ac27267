#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "presence/connection.hpp"
#include "presence/ipc_frame.hpp"
#include "presence/publisher.hpp"
#include "presence/records.hpp"
#include "presence/sender.hpp"
#include "presence/state.hpp"
#include "presence/stream.hpp"

namespace lf::presence {
namespace {

namespace fs = std::filesystem;

std::string frame_bytes(std::uint32_t opcode, std::string_view json, std::uint32_t length) {
  std::string out = encode_frame(opcode, json);
  for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

TEST(IpcFrame, WritesHeaderAndPayloadAsOneBuffer) {
  MemoryStream stream;
  ASSERT_TRUE(write_frame(stream, 1, R"({"a":1})"));
  EXPECT_EQ(stream.written(), std::string("\x01\0\0\0\x07\0\0\0{\"a\":1}", 15));
}

TEST(IpcFrame, ContinuesShortWritesAndReportsTheFailedOne) {
  MemoryStream slow;
  slow.set_chunk(3);
  ASSERT_TRUE(write_frame(slow, 0, R"({"v":1})"));
  EXPECT_EQ(slow.written(), encode_frame(0, R"({"v":1})"));

  MemoryStream closed("", 5);
  auto r = write_frame(closed, 1, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe");
}

TEST(IpcFrame, ReadsTable) {
  using Kind = Payload::Kind;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t opcode;
    Kind kind;
    std::optional<std::string> evt;
  };
  const std::vector<Case> cases = {
      {"empty payload", frame_bytes(3, "", 0), 3, Kind::null, {}},
      {"not json", encode_frame(1, "nope"), 1, Kind::null, {}},
      {"trailing garbage", encode_frame(1, "{} x"), 1, Kind::null, {}},
      {"invalid utf-8", encode_frame(1, "\"\xff\""), 1, Kind::null, {}},
      {"json null", encode_frame(1, "null"), 1, Kind::null, {}},
      {"trailing white space", encode_frame(1, "{\"evt\":\"READY\"} \n\t"), 1, Kind::object,
       "READY"},
      {"array", encode_frame(1, "[1,2]"), 1, Kind::other, {}},
      {"evt not a string", encode_frame(1, R"({"evt":1})"), 1, Kind::object, {}},
      {"high opcode", encode_frame(0xFFFFFFFF, "{}"), 0xFFFFFFFF, Kind::object, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.bytes);
    stream.set_chunk(1);  // every byte on its own read
    auto frame = read_frame(stream);
    ASSERT_TRUE(frame) << frame.error().text;
    EXPECT_EQ(frame->opcode, c.opcode);
    EXPECT_EQ(frame->payload.kind, c.kind);
    EXPECT_EQ(frame->payload.evt, c.evt);
    EXPECT_TRUE(stream.unread().empty());
  }
}

TEST(IpcFrame, PicksOutMessages) {
  MemoryStream stream(encode_frame(
      1, R"({"data":{"code":4000,"message":"bad id"},"evt":"ERROR","message":"top"})"));
  auto frame = read_frame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.data_message, "bad id");
  EXPECT_EQ(frame->payload.message, "top");

  MemoryStream no_object(encode_frame(1, R"({"data":["message"],"message":5})"));
  frame = read_frame(no_object);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.data_message, std::nullopt);
  EXPECT_EQ(frame->payload.message, std::nullopt);
}

TEST(IpcFrame, TruncatedFramesFailToFillTheBuffer) {
  const std::string whole = encode_frame(1, R"({"evt":"READY"})");
  // Only a stream that ends before a frame's first byte is still in step.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{8}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    MemoryStream stream(whole.substr(0, cut));
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text, "failed to fill whole buffer");
    EXPECT_EQ(frame.error().in_frame, cut > 0);
  }
}

TEST(IpcFrame, RefusesAFrameOverOneMebibyteUnread) {
  const std::string capped = "\"" + std::string(max_payload - 2, 'a') + "\"";
  MemoryStream exact(encode_frame(1, capped));
  auto frame = read_frame(exact);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->payload.kind, Payload::Kind::other);

  const std::string over = "\"" + std::string(max_payload - 1, 'a') + "\"";
  MemoryStream stream(encode_frame(1, over));
  frame = read_frame(stream);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text, "frame of 1048577 bytes is over the 1 MiB limit");
  EXPECT_TRUE(frame.error().in_frame);
  EXPECT_EQ(stream.unread(), over);  // never read into memory
}

TEST(IpcFrame, DeepNestingReadsWithoutExhaustingTheStack) {
  MemoryStream stream(
      encode_frame(1, std::string(max_payload / 2, '[') + std::string(max_payload / 2, ']')));
  auto frame = read_frame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.kind, Payload::Kind::other);
}

TEST(Handshake, SendsTheIdAsTextAndJudgesTheAnswer) {
  const std::string fallback(handshake_rejected);
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> error;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      {"ready", encode_frame(1, R"({"cmd":"DISPATCH","evt":"READY"})"), {}},
      {"other evt", encode_frame(1, R"({"evt":"WHATEVER"})"), {}},
      {"not json", encode_frame(1, "<html>"), {}},
      {"error with message",
       encode_frame(1, R"({"data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR"})"),
       "Invalid Client ID"},
      {"error without data", encode_frame(1, R"({"evt":"ERROR"})"), fallback},
      {"error with message not text", encode_frame(1, R"({"data":{"message":1},"evt":"ERROR"})"),
       fallback},
      {"error in a close frame keeps the error rule",
       encode_frame(2, R"({"data":{"message":"inner"},"evt":"ERROR","message":"outer"})"), "inner"},
      {"close frame with message",
       encode_frame(2, R"({"code":4000,"message":"Invalid Client ID"})"), "Invalid Client ID"},
      {"close frame with empty message", encode_frame(2, R"({"code":4000,"message":""})"),
       fallback},
      {"close frame not json", encode_frame(2, "x"), fallback},
      {"closed before answering", "", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.answer);
    auto r = handshake(stream, "123");
    EXPECT_EQ(stream.written(), encode_frame(0, R"({"client_id":"123","v":1})"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
      // Only an answer turns the application away; a client that closed may be restarting.
      EXPECT_EQ(r.error().refused, c.name != "closed before answering");
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, std::nullopt);
    }
  }
}

TEST(Handshake, TakesTheUserFromTheReadyAnswer) {
  struct Case {
    std::string data;
    std::optional<std::string> username;
  };
  const std::vector<Case> cases = {
      {R"({"user":{"id":"1045","username":"ann","global_name":"Ann"},"v":1})", "ann"},
      {R"({"user":{"id":1045,"username":"ann"}})", {}},  // an id that is not text
      {R"({"user":{"id":"1045"}})", {}},
      {R"({"user":"ann"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    MemoryStream stream(
        encode_frame(1, R"({"cmd":"DISPATCH","data":)" + c.data + R"(,"evt":"READY"})"));
    auto user = handshake(stream, "1");
    ASSERT_TRUE(user) << user.error().text;
    EXPECT_EQ(user->has_value(), c.username.has_value());
    if (c.username) {
      EXPECT_EQ((*user)->id, "1045");
      EXPECT_EQ((*user)->username, *c.username);
    }
  }
}

class TempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lfpresXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return (root_ / name).string();
  }
  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).put('x');
  }

  fs::path root_;
};

TEST_F(TempDirs, CandidatePathsFollowDirectoryIndexThenFlatpak) {
  auto paths = candidate_paths({"/run/user/1000//", "", "/tmp"});
  ASSERT_EQ(paths.size(), 60u);
  EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(paths[1], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[2], "/run/user/1000/discord-ipc-1");
  EXPECT_EQ(paths[19], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-9");
  EXPECT_EQ(paths[20], "/discord-ipc-0");  // an empty directory still counts
  EXPECT_EQ(paths[59], "/tmp/app/com.discordapp.Discord/discord-ipc-9");
}

// A socket file with a listener behind it; closing the listener leaves the file stale.
struct Listener {
  explicit Listener(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

// Where open_first_socket connects, or its error text.
std::string reached(const std::vector<std::string>& directories) {
  auto opened = open_first_socket(directories);
  if (!opened) return "error: " + opened.error();
  sockaddr_un peer{};
  socklen_t size = sizeof(peer);
  if (::getpeername((*opened)->fd(), reinterpret_cast<sockaddr*>(&peer), &size) != 0)
    return "no peer";
  return peer.sun_path;
}

// Candidates are tried in search order, and only where something exists: anything at the
// path counts (a directory too, which then refuses), links are followed, and a dangling link
// is passed over.
TEST_F(TempDirs, TriesTheCandidatesInSearchOrder) {
  const std::string xdg = dir("xdg"), tmpdir = dir("tmpdir") + "/";
  Listener late(tmpdir + "discord-ipc-7");
  Listener early(tmpdir + "discord-ipc-3");
  EXPECT_EQ(reached({xdg, tmpdir}), tmpdir + "discord-ipc-3");
  Listener flatpak(xdg + "/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(reached({xdg, tmpdir}), xdg + "/app/com.discordapp.Discord/discord-ipc-0");
  Listener plain(xdg + "/discord-ipc-1");
  EXPECT_EQ(reached({xdg, tmpdir}), xdg + "/app/com.discordapp.Discord/discord-ipc-0");
  Listener first(xdg + "/discord-ipc-0");
  EXPECT_EQ(reached({xdg, tmpdir}), xdg + "/discord-ipc-0");

  const std::string other = dir("other");
  fs::create_symlink(other + "/missing", other + "/discord-ipc-0");
  EXPECT_EQ(reached({other}), "error: " + std::string(socket_not_found));
  fs::create_directories(other + "/discord-ipc-1");
  EXPECT_EQ(reached({other}), "error: " + socket_not_listening(other + "/discord-ipc-1"));
  fs::create_symlink(tmpdir + "discord-ipc-7", other + "/discord-ipc-2");
  EXPECT_EQ(reached({other}), tmpdir + "discord-ipc-7");
}

TEST_F(TempDirs, OpensTheFirstCandidateThatAccepts) {
  const std::string xdg = dir("xdg"), tmpdir = dir("tmpdir");
  EXPECT_EQ(open_first_socket({xdg, tmpdir}).error(), socket_not_found);

  // A stale socket alone, left by a client that crashed: for the user, no socket either; the
  // text names the file.
  Listener stale(xdg + "/discord-ipc-0");
  stale.close();
  const std::string stale_text = socket_not_listening(xdg + "/discord-ipc-0");
  EXPECT_EQ(stale_text,
            std::string(socket_not_found) + ": nothing listens on " + xdg + "/discord-ipc-0");
  EXPECT_EQ(open_first_socket({xdg, tmpdir}).error(), stale_text);

  // A plain file refuses too; the first refusal in search order is the one reported.
  touch(xdg + "/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(open_first_socket({xdg, tmpdir}).error(), stale_text);

  // A live socket behind both, in the next directory, is reached.
  Listener live(tmpdir + "/discord-ipc-4");
  auto opened = open_first_socket({xdg, tmpdir});
  ASSERT_TRUE(opened) << opened.error();
  sockaddr_un peer{};
  socklen_t size = sizeof(peer);
  ASSERT_EQ(::getpeername((*opened)->fd(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(std::string(peer.sun_path), tmpdir + "/discord-ipc-4");
}

// A socket path longer than sun_path (104 bytes on macOS, 108 on Linux) is refused with the
// system's text before any socket is made, rather than cut short to some other path.
TEST_F(TempDirs, OverlongSocketPathIsRefused) {
  std::string deep = dir("d");
  while (deep.size() < 120) deep += "/" + std::string(20, 'x');
  touch(deep + "/discord-ipc-0");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto result = connect("123");
  if (keep)
    ::setenv("XDG_RUNTIME_DIR", keep->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, std::system_category().message(ENAMETOOLONG));
  EXPECT_FALSE(result.error().refused);

  // Beside a stale socket, the refusal first in search order is the one reported.
  const std::string xdg = dir("xdg");
  Listener stale(xdg + "/discord-ipc-0");
  stale.close();
  EXPECT_EQ(open_first_socket({xdg, deep}).error(), socket_not_listening(xdg + "/discord-ipc-0"));
  EXPECT_EQ(open_first_socket({deep, xdg}).error(), std::system_category().message(ENAMETOOLONG));
}

TEST_F(TempDirs, DirectoriesComeFromTheEnvironmentInOrder) {
  const std::vector<std::string> names = {"XDG_RUNTIME_DIR", "TMPDIR",          "TMP", "TEMP",
                                          "tmpdir",          "xdg_runtime_dir", "Tmp", "temp"};
  std::vector<std::optional<std::string>> saved;
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;  // every other name unset
    std::vector<std::string> directories;
  };
  const std::vector<Case> cases = {
      {"set, unset, empty and invalid",
       {{"XDG_RUNTIME_DIR", "/x"}, {"TMP", ""}, {"TEMP", "/bad\xff"}},
       {"/x", "", "/tmp"}},
      {"duplicates kept",
       {{"XDG_RUNTIME_DIR", "/x"}, {"TMP", ""}, {"TEMP", "/x"}},
       {"/x", "", "/x", "/tmp"}},
      // Only the upper-case names are read.
      {"lower-case names",
       {{"tmpdir", "/low"}, {"xdg_runtime_dir", "/low"}, {"Tmp", "/low"}, {"temp", "/low"}},
       {"/tmp"}},
      {"lower-case beside upper-case", {{"tmpdir", "/low"}, {"TMPDIR", "/up"}}, {"/up", "/tmp"}},
      // Empty or all slashes, the first variable still counts: the root directory.
      {"empty first variable", {{"XDG_RUNTIME_DIR", ""}, {"TEMP", "//"}}, {"", "//", "/tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const auto& [name, value] : c.set) ::setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(candidate_directories(), c.directories);
  }
  EXPECT_EQ(candidate_paths({"", "//"})[0], "/discord-ipc-0");
  EXPECT_EQ(candidate_paths({"", "//"})[20], "/discord-ipc-0");
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      ::setenv(names[i].c_str(), saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i].c_str());
  }
}

TEST(Activity, NonEmptyTrimsUnicodeWhiteSpace) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u00a0\u2003\u3000\u2028\u0085", std::nullopt},
      {"\u00a0 Level 3\u2003\n", "Level 3"},
      {"a \u00a0 b", "a \u00a0 b"},
      {"\u200b", "\u200b"},  // zero width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(non_empty(c.in), c.out);
}

SetReq set_req(std::optional<std::string> details = {}) {
  SetReq req;
  req.client_id = "1";
  req.details = std::move(details);
  return req;
}

Activity activity_of(std::string details) {
  return build_activity(set_req(std::move(details))).activity;
}

// The activity object of the command that shows `a`.
std::string activity_json(const Activity& a) {
  const std::string command = command_payload(a, 1, "0");
  const std::string head = R"({"args":{"activity":)",
                    tail = R"(,"pid":1},"cmd":"SET_ACTIVITY","nonce":"0"})";
  EXPECT_EQ(command.substr(0, head.size()), head);
  EXPECT_EQ(command.substr(command.size() - tail.size()), tail);
  return command.substr(head.size(), command.size() - head.size() - tail.size());
}

TEST(Activity, BuildsOnlyWhatIsThere) {
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  SetReq req = set_req(" Reading\n");
  req.state = "\u3000";
  req.large_text = "tooltip";
  req.small_text = "badge";
  BuiltActivity built = build_activity(req);
  Activity& a = built.activity;
  EXPECT_TRUE(built.warnings.empty());
  EXPECT_EQ(a.details, "Reading");
  EXPECT_EQ(a.state, std::nullopt);
  EXPECT_EQ(a.large_image, std::nullopt);
  EXPECT_EQ(a.large_text, std::nullopt);  // a text without its image is dropped
  EXPECT_EQ(a.small_text, std::nullopt);
  ASSERT_TRUE(a.start);
  EXPECT_LE(*a.start - now, 1u);
  EXPECT_EQ(a.end, std::nullopt);

  a.large_image = "cover";
  a.large_text = "Book \"1\"";
  a.state = "ch. 2";
  a.start = 1700000000;
  EXPECT_EQ(command_payload(a, 42, "17"),
            R"({"args":{"activity":{"assets":{"large_image":"cover","large_text":"Book \"1\""},)"
            R"("details":"Reading","state":"ch. 2","timestamps":{"start":1700000000}},"pid":42},)"
            R"("cmd":"SET_ACTIVITY","nonce":"17"})");
  EXPECT_EQ(command_payload(std::nullopt, 7, "0"),
            R"({"args":{"activity":null,"pid":7},"cmd":"SET_ACTIVITY","nonce":"0"})");
}

// Every new member in its place, keys ascending at every level.
TEST(Activity, WritesTheNewMembers) {
  SetReq req = set_req();
  req.type = "watching";
  req.small_image = "pause";
  req.small_text = "Paused";
  req.large_image = "cover";
  req.buttons = std::vector<Button>{{"Open", "https://example.org/a"}, {"More", "http://x.test/"}};
  req.paused = true;
  EXPECT_EQ(activity_json(build_activity(req).activity),
            R"({"assets":{"large_image":"cover","small_image":"pause","small_text":"Paused"},)"
            R"("buttons":[{"label":"Open","url":"https://example.org/a"},)"
            R"({"label":"More","url":"http://x.test/"}],"type":3})");
  // The small image alone makes the assets too.
  req = set_req();
  req.small_image = "play";
  req.type = "competing";
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  EXPECT_EQ(activity_json(build_activity(req, t).activity),
            R"({"assets":{"small_image":"play"},"timestamps":{"start":1000},"type":5})");
}

// The links go beside their texts and images, with the status display type, keys ascending;
// a link whose text or image is not sent is not sent either, and one too long is left out.
TEST(Activity, WritesLinksOnlyWithWhatTheyBelongTo) {
  SetReq req = set_req("Film");
  req.state = "Chapter 1";
  req.large_image = "cover";
  req.large_text = "Poster";
  req.small_image = "play";
  req.status_display_type = "details";
  req.details_url = "https://a.test/d";
  req.state_url = "https://a.test/s";
  req.large_url = "https://a.test/l";
  req.small_url = "https://a.test/m";
  req.paused = true;
  BuiltActivity built = build_activity(req);
  EXPECT_TRUE(built.warnings.empty());
  EXPECT_EQ(
      activity_json(built.activity),
      R"({"assets":{"large_image":"cover","large_text":"Poster","large_url":"https://a.test/l",)"
      R"("small_image":"play","small_url":"https://a.test/m"},)"
      R"("details":"Film","details_url":"https://a.test/d",)"
      R"("state":"Chapter 1","state_url":"https://a.test/s","status_display_type":2})");

  req.state = " ";                                              // blank: no state, so no link on it
  req.large_image = "k" + std::string(256, 'k');                // too long: left out, with its link
  req.small_image.reset();                                      // no small image, no link on it
  req.details_url = "https://a.test/" + std::string(242, 'd');  // 257 characters
  req.status_display_type = "name";
  built = build_activity(req);
  EXPECT_EQ(activity_json(built.activity), R"({"details":"Film","status_display_type":0})");
  EXPECT_EQ(built.warnings,
            (std::vector<std::string>{"detailsUrl was left out: longer than 256 characters",
                                      "largeImage was left out: longer than 256 characters"}));
}

// Media time, from the moment the request arrived: the start lies `position` before it, the
// end `duration` after the start; paused, there is no time at all.
TEST(Activity, TimestampsFollowTheMedia) {
  using std::chrono::milliseconds;
  const auto arrived = std::chrono::system_clock::time_point(milliseconds(1'700'000'000'600));
  struct Case {
    std::optional<double> position, duration;
    std::optional<bool> paused;
    std::string timestamps;  // the member as written, or empty for none
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, R"({"start":1700000000})"},  // as before
      {{}, {}, false, R"({"start":1700000000})"},
      {90.5, {}, {}, R"({"start":1699999910})"},                         // 1699999910.1
      {90.5, 3600, {}, R"({"end":1700003510,"start":1699999910})"},      // end from the exact start
      {{}, 60, {}, R"({"end":1700000060,"start":1700000000})"},          // duration alone: from now
      {0, 0.2, {}, R"({"end":1700000001,"start":1700000000})"},          // the end after the start
      {90, 3600, true, ""},                                              // paused: none
      {2e9, 10, {}, R"({"end":1,"start":0})"},                           // before the epoch
      {0, 1e300, {}, R"({"end":9007199254740991,"start":1700000000})"},  // as far as JSON is exact
  };
  for (const auto& c : cases) {
    SetReq req = set_req();
    req.position_seconds = c.position;
    req.duration_seconds = c.duration;
    req.paused = c.paused;
    SCOPED_TRACE(c.timestamps);
    const std::string json = activity_json(build_activity(req, arrived).activity);
    EXPECT_EQ(json, c.timestamps.empty() ? "{}" : R"({"timestamps":)" + c.timestamps + "}");
  }
}

// Texts over 128 characters are cut to 127 and an ellipsis, never inside a character; image
// keys over 256 characters are left out, and so is the text that goes with them.
TEST(Activity, MendsWhatTheClientWouldRefuse) {
  const std::string e_acute = "\u00e9", snowman = "\u2603", emoji = "\U0001F600";
  SetReq req = set_req(std::string(127, 'a') + emoji + "bc");  // 130 characters
  req.state = std::string(128, 'x');                           // the limit: kept
  req.large_image = std::string(257, 'k');
  req.large_text = std::string(200, 't');
  req.small_image = "https://i.test/" + std::string(241, 'p');         // 256: kept
  req.small_text = std::string(126, 's') + e_acute + snowman + emoji;  // 129
  BuiltActivity built = build_activity(req);
  const Activity& a = built.activity;
  EXPECT_EQ(a.details, std::string(127, 'a') + "\u2026");
  EXPECT_EQ(a.state, std::string(128, 'x'));
  EXPECT_EQ(a.large_image, std::nullopt);
  EXPECT_EQ(a.large_text, std::nullopt);
  EXPECT_EQ(a.small_image, req.small_image);
  EXPECT_EQ(a.small_text, std::string(126, 's') + e_acute + "\u2026");
  EXPECT_EQ(built.warnings,
            (std::vector<std::string>{"details was cut to 128 characters",
                                      "largeImage was left out: longer than 256 characters",
                                      "smallText was cut to 128 characters"}));
  // Trimmed before it is measured.
  EXPECT_EQ(build_activity(set_req("  " + std::string(128, 'y') + "\n")).warnings.size(), 0u);
}

// A MemoryStream that the keeper thread may use while the test reads what was written.
class SharedStream final : public Stream {
 public:
  SharedStream(std::string input, std::size_t write_limit)
      : inner_(std::move(input), write_limit) {}
  tl::expected<std::size_t, std::error_code> read_some(char* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    return inner_.read_some(data, size);
  }
  tl::expected<std::size_t, std::error_code> write_some(const char* data,
                                                        std::size_t size) override {
    std::lock_guard lock(mutex_);
    return inner_.write_some(data, size);
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return inner_.written();
  }

 private:
  std::mutex mutex_;
  MemoryStream inner_;
};

// A scripted client: each connection attempt takes the next answer script.
struct FakeClient {
  struct Attempt {
    std::optional<std::string> refuse;  // the connect error, if any
    std::string answers;                // what the client sends after the handshake
    std::size_t write_limit = static_cast<std::size_t>(-1);
    bool turned_away = false;  // the connect error is the client's own answer
  };
  std::vector<Attempt> attempts;
  std::vector<std::string> ids;
  std::vector<SharedStream*> streams;
  std::mutex mutex;  // the keeper thread connects too

  std::size_t tries() {
    std::lock_guard lock(mutex);
    return ids.size();
  }

  Connector connector() {
    return [this](const std::string& id) -> tl::expected<Opened, ConnectError> {
      std::lock_guard lock(mutex);
      ids.push_back(id);
      if (attempts.empty()) return tl::unexpected(ConnectError("no more attempts"));
      Attempt a = attempts.front();
      attempts.erase(attempts.begin());
      if (a.refuse) return tl::unexpected(ConnectError(*a.refuse, a.turned_away));
      auto s = std::make_unique<SharedStream>(a.answers, a.write_limit);
      streams.push_back(s.get());
      return Opened{std::move(s), PeerInfo{"discord-ipc-" + std::to_string(streams.size() - 1),
                                           User{"7", "ann"}, "fake"}};
    };
  }
};

std::size_t frames_in(const std::string& bytes) {
  MemoryStream s(bytes);
  std::size_t n = 0;
  while (read_frame(s)) ++n;
  return n;
}

TEST(Publish, KeepsTheConnectionAndReplacesItOnlyAfterSuccess) {
  Link link;
  FakeClient client;
  const std::string ok = encode_frame(1, R"({"evt":null})");
  client.attempts.push_back({std::nullopt, ok + ok + ok});
  auto connect_fn = client.connector();

  ASSERT_TRUE(publish(link, "1", std::nullopt, connect_fn).result);
  ASSERT_TRUE(publish(link, "1", activity_of("x"), connect_fn).result);
  EXPECT_EQ(client.ids, std::vector<std::string>{"1"});
  EXPECT_EQ(frames_in(client.streams[0]->written()), 2u);

  client.attempts.push_back({"Invalid Client ID", ""});
  auto r = publish(link, "2", std::nullopt, connect_fn).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid Client ID");
  EXPECT_EQ(link.client_id, "1");
  EXPECT_EQ(link.stream.get(), client.streams[0]);

  ASSERT_TRUE(publish(link, "1", std::nullopt, connect_fn).result);
  EXPECT_EQ(frames_in(client.streams[0]->written()), 3u);
  EXPECT_EQ(client.ids.size(), 2u);
}

TEST(Publish, ReconnectsOnceAfterAFailedWrite) {
  Link link;
  FakeClient client;
  client.attempts.push_back({std::nullopt, "", 0});  // dead at once
  client.attempts.push_back({std::nullopt, encode_frame(1, "{}")});
  auto connect_fn = client.connector();
  ASSERT_TRUE(publish(link, "9", std::nullopt, connect_fn).result);
  EXPECT_EQ(client.ids, (std::vector<std::string>{"9", "9"}));
  EXPECT_EQ(link.stream.get(), client.streams[1]);
  EXPECT_EQ(frames_in(client.streams[1]->written()), 1u);

  // Dead again, and the reconnection fails: its text, and the dead stream stays.
  link.stream = std::make_unique<MemoryStream>("", 0);
  Stream* dead = link.stream.get();
  client.attempts.push_back({"Connection refused", ""});
  auto r = publish(link, "9", std::nullopt, connect_fn).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection refused");
  EXPECT_EQ(link.stream.get(), dead);

  // The reconnection works but its write fails too: no third attempt.
  client.attempts.push_back({std::nullopt, "", 0});
  r = publish(link, "9", std::nullopt, connect_fn).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe");
  EXPECT_EQ(link.stream.get(), client.streams.back());
  EXPECT_EQ(link.client_id, "9");
}

TEST(Publish, JudgesTheAnswer) {
  const std::string rejected(activity_rejected);
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"silence or closed", "", {}},
      {"accepted", encode_frame(1, R"({"cmd":"SET_ACTIVITY","evt":null})"), {}},
      {"not json", encode_frame(1, "]"), {}},
      {"error with message",
       encode_frame(1, R"({"data":{"message":"child \"activity\" fails"},"evt":"ERROR"})"),
       "child \"activity\" fails"},
      {"error without message", encode_frame(1, R"({"data":5,"evt":"ERROR"})"), rejected},
      {"close frame", encode_frame(2, R"({"code":1000,"message":"bye"})"), "bye"},
      {"close frame without message", encode_frame(2, "{}"), rejected},
      // Answers naming another nonce belong to earlier commands and are read past.
      {"late answer of an earlier command, then a refusal",
       encode_frame(1, R"({"evt":null,"nonce":"1"})") +
           encode_frame(1, R"({"data":{"message":"refused"},"evt":"ERROR"})"),
       "refused"},
      {"late refusal of an earlier command, then silence",
       encode_frame(1, R"({"data":{"message":"old"},"evt":"ERROR","nonce":"1"})") +
           encode_frame(2, R"({"message":"old close","nonce":"2"})"),
       {}},
      {"non-string nonce is judged",
       encode_frame(1, R"({"data":{"message":"numeric"},"evt":"ERROR","nonce":1})"), "numeric"},
      {"null nonce is judged",
       encode_frame(1, R"({"data":{"message":"null"},"evt":"ERROR","nonce":null})"), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.stream = std::make_unique<MemoryStream>(c.answer);
    link.client_id = "5";
    FakeClient client;
    auto r = publish(link, "5", std::nullopt, client.connector()).result;
    EXPECT_TRUE(client.ids.empty());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// An answer that cannot be read whole leaves the stream out of step: it is closed, and the
// next command goes out on a new connection instead of being judged by the leftover bytes.
TEST(Publish, ClosesAStreamLeftOutOfStep) {
  const std::string refusal = encode_frame(1, R"({"data":{"message":"refused"},"evt":"ERROR"})");
  const std::string over = frame_bytes(1, "{}", max_payload + 1);
  for (const std::string& broken : {over + refusal, refusal.substr(0, 12)}) {
    Link link;
    FakeClient client;
    client.attempts.push_back({std::nullopt, broken});
    client.attempts.push_back({std::nullopt, refusal});
    auto connect_fn = client.connector();
    auto first = publish(link, "5", activity_of("x"), connect_fn);
    EXPECT_TRUE(first.result);  // delivered, and nothing says it was refused
    EXPECT_TRUE(first.sent);
    EXPECT_TRUE(first.broken);
    EXPECT_EQ(link.stream, nullptr);
    EXPECT_EQ(link.client_id, "5");

    auto second = publish(link, "5", std::nullopt, connect_fn);
    ASSERT_FALSE(second.result);
    EXPECT_EQ(second.result.error(), "refused");
    EXPECT_FALSE(second.broken);
    EXPECT_EQ(link.stream.get(), client.streams[1]);
    EXPECT_EQ(link.opened, 2u);
  }
}

// Waits a little at a time until `done` holds; false if it still does not after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A client whose every answer breaks off gets the activity again a few times, not for ever;
// a clear after that has nothing to clear, and sends nothing.
TEST(Sender, ReSendsAfterABrokenAnswerAFewTimesAtMost) {
  FakeClient client;
  const std::string cut = encode_frame(1, R"({"evt":null})").substr(0, 12);
  for (int i = 0; i < 10; ++i) client.attempts.push_back({std::nullopt, cut});
  const Pace pace{
      .frames = 5, .window = std::chrono::seconds(20), .retry = std::chrono::milliseconds(10)};
  Sender sender(client.connector(), pace);

  auto taken = sender.send(Wanted{"1", activity_of("x")});
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->queued);
  // One connection for each try: every stream was closed as out of step (so is gone).
  ASSERT_TRUE(eventually([&] { return !sender.status().kept; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client.tries(), 1 + Sender::max_resends);
  EXPECT_TRUE(sender.send(Wanted{}));
  EXPECT_EQ(client.tries(), 1 + Sender::max_resends);
}

// With the budget spent, a request is answered at once, queued; the newest of those goes out
// when the window frees, the ones it replaced never.
TEST(Sender, QueuesWhatThePaceHoldsBackAndSendsOnlyTheNewest) {
  FakeClient client;
  std::string answers;
  for (int i = 0; i < 8; ++i) answers += encode_frame(1, R"({"evt":null})");
  client.attempts.push_back({std::nullopt, answers});
  const auto window = std::chrono::milliseconds(1500);
  Sender sender(client.connector(),
                Pace{.frames = 2, .window = window, .retry = std::chrono::milliseconds(10)});
  const auto started = std::chrono::steady_clock::now();
  for (const char* details : {"a", "b", "c", "d"}) {
    auto taken = sender.send(Wanted{"1", activity_of(details)});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->queued, details[0] >= 'c') << details;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, window) << "a request waited for the pace";
  auto written = [&] { return client.streams[0]->written(); };
  ASSERT_TRUE(eventually([&] { return frames_in(written()) == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, window);
  EXPECT_NE(written().find(R"("details":"d")"), std::string::npos);
  EXPECT_EQ(written().find(R"("details":"c")"), std::string::npos);
  EXPECT_TRUE(sender.status().kept);
  EXPECT_EQ(client.tries(), 1u);
}

// A client for the keeper: each connection is a socket pair whose far end the test holds, with
// the answer to the first command already waiting there (later ones meet silence, which is
// taken as accepted after a short read limit). The first `refusals` attempts fail as if no
// client were running.
struct PairClient {
  std::mutex mutex;
  std::vector<int> far;
  unsigned refusals = 0;
  std::size_t tries = 0;

  ~PairClient() {
    for (const int fd : far) ::close(fd);
  }
  Connector connector() {
    return [this](const std::string&) -> tl::expected<Opened, ConnectError> {
      std::lock_guard lock(mutex);
      ++tries;
      if (refusals > 0) {
        --refusals;
        return tl::unexpected(ConnectError(std::string(socket_not_found)));
      }
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return tl::unexpected(ConnectError("x"));
      const std::string ack = encode_frame(1, R"({"evt":null})");
      EXPECT_EQ(::write(fds[1], ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
      far.push_back(fds[1]);
      auto stream = std::make_unique<SocketStream>(fds[0]);
      stream->set_read_limit(std::chrono::milliseconds(200));
      return Opened{std::move(stream), PeerInfo{"discord-ipc-0", {}, {}}};
    };
  }
  int end(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < far.size() ? far[i] : -1;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return tries;
  }
};

// The payload of the next frame on `fd`, without its nonce (which is new for every command).
std::string command_at(int fd) {
  auto read_exact = [fd](char* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(fd, data + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  char head[8];
  if (!read_exact(head, sizeof(head))) return "";
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(head[4 + i]);
  std::string payload(length, '\0');
  if (!read_exact(payload.data(), length)) return "";
  return payload.substr(0, payload.find(R"("nonce")"));
}

// The client quits: its end of the connection closes, the keeper looks for it again (here it
// is missing twice) and shows the same activity, with the same start, on the new connection.
// After a clear, the next loss shows nothing.
TEST(Sender, ShowsTheKeptActivityAgainWhenTheClientComesBack) {
  PairClient client;
  Sender sender(client.connector(), Pace{.frames = 5,
                                         .window = std::chrono::seconds(20),
                                         .retry = std::chrono::milliseconds(20)});
  Activity film = activity_of("film");
  film.start = 1234;
  ASSERT_TRUE(sender.send(Wanted{"1", film}));
  const std::string shown = command_at(client.end(0));
  EXPECT_NE(shown.find(R"("start":1234)"), std::string::npos) << shown;
  EXPECT_TRUE(sender.status().kept);

  {
    std::lock_guard lock(client.mutex);
    client.refusals = 2;
  }
  ::shutdown(client.end(0), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return client.end(1) >= 0; }));
  EXPECT_EQ(command_at(client.end(1)), shown);
  EXPECT_EQ(client.count(), 4u);
  EXPECT_TRUE(sender.status().connected);
  EXPECT_EQ(sender.status().last_error, std::nullopt);

  ASSERT_TRUE(sender.send(Wanted{}));
  EXPECT_NE(command_at(client.end(1)).find(R"("activity":null)"), std::string::npos);
  EXPECT_FALSE(sender.status().kept);
  ::shutdown(client.end(1), SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.count(), 4u);
}

TEST(SetRecord, ReadsTheNewMembers) {
  auto req = decode_set_req(
      R"({"clientId":"1","type":"listening","positionSeconds":12.5,"durationSeconds":300,)"
      R"("paused":false,"smallImage":"play","smallText":"Playing",)"
      R"("buttons":[{"label":"Listen","url":"HTTPS://Example.org/a%20b"},["Album","http://x.test:8080"]]})");
  ASSERT_TRUE(req) << req.error().path << ": " << req.error().message;
  EXPECT_EQ(req->type, "listening");
  EXPECT_EQ(req->position_seconds, 12.5);
  EXPECT_EQ(req->duration_seconds, 300.0);
  EXPECT_EQ(req->paused, false);
  EXPECT_EQ(req->small_image, "play");
  EXPECT_EQ(req->small_text, "Playing");
  ASSERT_TRUE(req->buttons);
  ASSERT_EQ(req->buttons->size(), 2u);
  // Sent as the host wrote them.
  EXPECT_EQ((*req->buttons)[0].url, "HTTPS://Example.org/a%20b");
  EXPECT_EQ((*req->buttons)[1].label, "Album");
  EXPECT_EQ((*req->buttons)[1].url, "http://x.test:8080");

  req = decode_set_req(
      R"({"clientId":"1","statusDisplayType":"details","detailsUrl":"https://a.test/d",)"
      R"("stateUrl":"http://a.test/s","largeUrl":"https://a.test/l","smallUrl":"https://a.test/m"})");
  ASSERT_TRUE(req) << req.error().path << ": " << req.error().message;
  EXPECT_EQ(req->status_display_type, "details");
  EXPECT_EQ(req->details_url, "https://a.test/d");
  EXPECT_EQ(req->state_url, "http://a.test/s");
  EXPECT_EQ(req->large_url, "https://a.test/l");
  EXPECT_EQ(req->small_url, "https://a.test/m");
  EXPECT_EQ(status_display_type("name"), 0);
  EXPECT_EQ(status_display_type("state"), 1);
  EXPECT_EQ(status_display_type("details"), 2);

  // Null is absent, as for the other members.
  req = decode_set_req(R"({"clientId":"1","type":null,"buttons":null,"positionSeconds":null})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, std::nullopt);
  EXPECT_EQ(req->buttons, std::nullopt);
  EXPECT_EQ(req->position_seconds, std::nullopt);
}

TEST(SetRecord, RefusesBadNewMembersByName) {
  const std::string label33(33, 'l');
  const std::string url512 = "https://example.org/" + std::string(492, 'u');
  const std::string long_url = url512 + "u";
  struct Case {
    std::string body;  // members after "clientId"
    std::string path;
  };
  const std::vector<Case> cases = {
      {R"("type":"streaming")", "type"},
      {R"("type":1)", "type"},
      {R"("positionSeconds":-0.5)", "positionSeconds"},
      {R"("positionSeconds":"12")", "positionSeconds"},
      {R"("durationSeconds":0)", "durationSeconds"},
      {R"("durationSeconds":-3)", "durationSeconds"},
      {R"("paused":1)", "paused"},
      {R"("smallImage":5)", "smallImage"},
      {R"("smallText":[])", "smallText"},
      {R"("buttons":{})", "buttons"},
      {R"("buttons":[{"label":"a","url":"http://a.test"},{"label":"b","url":"http://b.test"},)"
       R"({"label":"c","url":"http://c.test"}])",
       "buttons"},
      {R"("buttons":[{"label":"","url":"http://a.test"}])", "buttons[0].label"},
      {R"("buttons":[{"label":"ok","url":"http://a.test"},{"label":")" + label33 +
           R"(","url":"http://a.test"}])",
       "buttons[1].label"},
      {R"("buttons":[{"label":"a","url":"ftp://a.test/"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"/relative"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://a.test/a b"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"http:///path"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://user@:443/"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":")" + long_url + R"("}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a"}])", "buttons[0]"},
      // C1 controls and Unicode white space break a link as the ASCII ones do.
      {R"("buttons":[{"label":"a","url":"https://example.org/\u0085x"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://example.org/\u009b1m"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://example.org/a\u00a0b"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://example.org/\u2028"}])", "buttons[0].url"},
      {R"("buttons":[{"label":"a","url":"https://\u3000example.org/"}])", "buttons[0].url"},
      {R"("statusDisplayType":"title")", "statusDisplayType"},
      {R"("statusDisplayType":2)", "statusDisplayType"},
      {R"("detailsUrl":"ftp://a.test/")", "detailsUrl"},
      {R"("stateUrl":"https://")", "stateUrl"},
      {R"("largeUrl":"https://a.test/\u0085x")", "largeUrl"},
      {R"("smallUrl":"")", "smallUrl"},
      {R"("smallUrl":["https://a.test/"])", "smallUrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = decode_set_req(R"({"clientId":"1",)" + c.body + "}");
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().kind, platform::json::Rejection::Kind::shape);
    EXPECT_EQ(req.error().path, c.path);
  }
  // 32 characters of two bytes each, and a URL of exactly 512 bytes, are taken.
  std::string label32;
  for (int i = 0; i < 32; ++i) label32 += "\u00e9";
  EXPECT_TRUE(decode_set_req(R"({"clientId":"1","buttons":[{"label":")" + label32 + R"(","url":")" +
                             url512 + R"("}]})"));
  // Other characters beyond ASCII are part of a link: a zero width space is not White_Space.
  EXPECT_TRUE(decode_set_req(
      R"({"clientId":"1","detailsUrl":"https://b\u00fccher.example/\u200b","stateUrl":"http://[::1]:80/"})"));
}

// The positional form keeps exactly today's five values.
TEST(SetRecord, PositionalFormStaysFiveValues) {
  EXPECT_TRUE(decode_set_req(R"(["1",null,null,null,null])"));
  auto six = decode_set_req(R"(["1",null,null,null,null,"watching"])");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, platform::json::Rejection::Kind::too_long);
  EXPECT_EQ(six.error().message, "invalid length 6, expected struct SetReq with 5 elements");
}

// A spent budget gains a send back one window after the oldest of its sends, not the newest.
TEST(Pace, FreesASpentBudgetOneWindowAfterTheOldestSend) {
  using std::chrono::seconds;
  Budget budget(Pace{});
  const Budget::clock::time_point t0{};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(budget.free_at(t0 + seconds(i)), t0 + seconds(i));
    budget.spend(t0 + seconds(i));
  }
  EXPECT_EQ(budget.free_at(t0 + seconds(5)), t0 + seconds(20));
  EXPECT_EQ(budget.free_at(t0 + seconds(20)), t0 + seconds(20));
  budget.spend(t0 + seconds(20));
  EXPECT_EQ(budget.free_at(t0 + seconds(20)), t0 + seconds(21));  // then the second send's turn
  budget.refill();
  EXPECT_EQ(budget.free_at(t0 + seconds(20)), t0 + seconds(20));
}

// Status tells of the connection in use, and never makes one.
TEST(Sender, StatusDescribesTheLastConnection) {
  FakeClient client;
  const std::string ok = encode_frame(1, R"({"evt":null})");
  const std::string refusal = encode_frame(1, R"({"data":{"message":"bad asset"},"evt":"ERROR"})");
  client.attempts.push_back({std::nullopt, ok + refusal});
  client.attempts.push_back({"Invalid Client ID", "", static_cast<std::size_t>(-1), true});
  client.attempts.push_back({std::string(socket_not_found), ""});
  // No retry within the test: the keeper's attempts would race with the counts.
  Sender sender(client.connector(), Pace{.retry = std::chrono::hours(1)});
  LinkStatus before = sender.status();
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(before.client_id, std::nullopt);
  EXPECT_TRUE(before.peer.socket.empty());
  EXPECT_FALSE(before.kept);
  EXPECT_EQ(before.last_error, std::nullopt);
  EXPECT_EQ(client.tries(), 0u);

  ASSERT_TRUE(sender.send(Wanted{"42", activity_of("x")}));
  LinkStatus after = sender.status();
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.client_id, "42");
  EXPECT_EQ(after.peer.socket, "discord-ipc-0");
  ASSERT_TRUE(after.peer.user);
  EXPECT_EQ(after.peer.user->username, "ann");
  EXPECT_EQ(after.peer.process, "fake");
  EXPECT_TRUE(after.kept);

  // The client refuses the activity: it says why, and the activity is not kept any more
  // (showing it again would meet the same refusal).
  EXPECT_FALSE(sender.send(Wanted{"42", activity_of("y")}));
  EXPECT_EQ(sender.status().last_error, "bad asset");
  EXPECT_FALSE(sender.status().kept);

  // A refused handshake for another id leaves the connection's status alone.
  EXPECT_FALSE(sender.send(Wanted{"43", activity_of("z")}));
  EXPECT_EQ(sender.status().client_id, "42");
  EXPECT_EQ(sender.status().last_error, "Invalid Client ID");
  EXPECT_FALSE(sender.status().kept);
  // No client to be found: kept, to be shown when one comes.
  EXPECT_FALSE(sender.send(Wanted{"44", activity_of("w")}));
  EXPECT_EQ(sender.status().last_error, socket_not_found);
  EXPECT_TRUE(sender.status().kept);
  EXPECT_EQ(client.tries(), 3u);
}

TEST(SocketStream, SeesThePeerCloseWithoutReading) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream ours(fds[0]);
  EXPECT_FALSE(ours.closed_by_peer());
  ASSERT_EQ(::write(fds[1], "late", 4), 4);
  EXPECT_FALSE(ours.closed_by_peer());  // bytes waiting: still there, and left unread
  ::close(fds[1]);
  EXPECT_TRUE(ours.closed_by_peer());
  char buffer[8];
  EXPECT_EQ(::recv(fds[0], buffer, sizeof(buffer), 0), 4);
}

}  // namespace
}  // namespace lf::presence
