#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cast/describe.hpp"
#include "cast/handlers.hpp"
#include "cast/media.hpp"
#include "cast/records.hpp"
#include "cast/soap.hpp"
#include "cast/soap_reply.hpp"
#include "cast/soap_text.hpp"
#include "cast/ssdp_reader.hpp"
#include "cast/ssdp_search.hpp"
#include "frame/router.hpp"
#include "platform/url.hpp"
#include "platform/xml.hpp"
#include "tests/support/http_server.hpp"

namespace lf::cast {
namespace {

using namespace std::string_literals;
using std::optional;

// ---- SSDP answers ---------------------------------------------------------------------------

TEST(SsdpDatagram, LocationLineRule) {
  struct Case {
    std::string datagram;
    optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2:49152/desc.xml\r\n\r\n",
       "http://10.0.0.2:49152/desc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation: http://a/x\r\n", "http://a/x"},
      {"HTTP/1.1 200 OK\r\nLoCaTiOn:http://a/x", "http://a/x"},  // last line without LF
      {"HTTP/1.1 200 OK\r\n  Location \t:  http://a/x \r\n", "http://a/x"},
      {"HTTP/1.1 200 OK\r\nX-Location: http://a/x\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLocations: http://a/x\r\n", std::nullopt},
      // Only the first colon splits: scheme and port stay in the value.
      {"LOCATION: http://h:8080/a:b\r\n", "http://h:8080/a:b"},
      // The first location line wins; later ones are never read.
      {"LOCATION: http://first/\r\nLOCATION: http://second/\r\n", "http://first/"},
      // Status line, method and other headers play no part.
      {"HTTP/1.1 500 Internal Server Error\r\nLOCATION: http://e/\r\n", "http://e/"},
      {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLocation: http://n/\r\n", "http://n/"},
      {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\nUSN: uuid:x\r\n\r\n", std::nullopt},
      {"LOCATION:\r\n", ""},  // an empty value counts
      {"LOCATION:   \r\n", ""},
      {"", std::nullopt},
      {"\n\n\n", std::nullopt},
      // Unicode white space is trimmed (NBSP, ideographic space), bare LF line ends work.
      {"LOCATION:\xC2\xA0http://u/\xE3\x80\x80\nX: y", "http://u/"},
      // Not UTF-8: replaced, not dropped.
      {"LOCATION: http://a/\xFF\r\n", "http://a/\xEF\xBF\xBD"},
      // A CR not before a LF is not a line end.
      {"X: 1\rLOCATION: http://a/\r\n", std::nullopt},
      // A line without a colon is skipped, whatever it says.
      {"LOCATION\r\nlocation: http://ok/\r\n", "http://ok/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location_of(c.datagram), c.location) << c.datagram;
  }
}

TEST(SsdpDatagram, DistinctLocationsInOrderOfFirstArrival) {
  LocationList list;
  for (int i = 0; i < 6; ++i) list.take_datagram("HTTP/1.1 200 OK\r\nLOCATION: http://b/\r\n");
  list.take_datagram("HTTP/1.1 200 OK\r\nST: x\r\n");
  list.take_datagram("LOCATION: http://a/\r\n");
  list.take_datagram("location: http://b/\r\n");
  list.take_datagram("LOCATION: http://B/\r\n");  // another string, another entry
  EXPECT_EQ(list.values(), (std::vector<std::string>{"http://b/", "http://a/", "http://B/"}));
}

TEST(SsdpDatagram, MaxAge) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::string, seconds>> cases = {
      {"CACHE-CONTROL: max-age=2\r\n", seconds(2)},
      {"Cache-Control: no-cache, MAX-AGE = 900\r\n", seconds(900)},
      {"CACHE-CONTROL: max-age=0\r\n", seconds(0)},
      {"CACHE-CONTROL: max-age=86401\r\n", seconds(86400)},  // at most a day
      {"CACHE-CONTROL: max-age=99999999999999999999999\r\n", seconds(86400)},
      {"CACHE-CONTROL: max-age=\r\n", seconds(1800)},
      {"CACHE-CONTROL: max-age=-5\r\n", seconds(1800)},
      {"CACHE-CONTROL: no-cache\r\n", seconds(1800)},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://a/\r\n", seconds(1800)},
  };
  for (const auto& [datagram, age] : cases) EXPECT_EQ(max_age_of(datagram), age) << datagram;
}

TEST(SsdpDatagram, Announcements) {
  const std::string alive =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\n"
      "LOCATION: http://10.0.0.5:8080/d.xml\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1"
      "\r\nNTS: ssdp:alive\r\nUSN: uuid:tv-1::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
      "BOOTID.UPNP.ORG: 7\r\n\r\n";
  const auto a = announcement_of(alive);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Announcement::Kind::alive);
  EXPECT_EQ(a->udn, "uuid:tv-1");
  EXPECT_EQ(a->location, "http://10.0.0.5:8080/d.xml");
  EXPECT_EQ(a->boot_id, "7");
  EXPECT_EQ(a->max_age, std::chrono::seconds(60));
  EXPECT_TRUE(announces_renderer(a->nt));

  const auto bye = announcement_of("NOTIFY * HTTP/1.1\r\nNTS: ssdp:byebye\r\nUSN: uuid:tv-1\r\n");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->kind, Announcement::Kind::byebye);
  EXPECT_EQ(bye->udn, "uuid:tv-1");
  EXPECT_FALSE(bye->location);
  const auto update = announcement_of("NOTIFY * HTTP/1.1\r\nNTS: ssdp:update\r\n");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->kind, Announcement::Kind::alive);

  // Searches, their answers and unknown NTS values are not announcements.
  for (const char* other :
       {"M-SEARCH * HTTP/1.1\r\nNTS: ssdp:alive\r\n", "HTTP/1.1 200 OK\r\nNTS: ssdp:alive\r\n",
        "NOTIFY * HTTP/1.1\r\nNTS: ssdp:propchange\r\n",
        "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n", "notify * HTTP/1.1\r\n"}) {
    EXPECT_FALSE(announcement_of(other)) << other;
  }
  for (const char* nt : {"urn:schemas-upnp-org:device:MediaRenderer:1",
                         "urn:schemas-upnp-org:device:MediaRenderer:3",
                         "urn:schemas-upnp-org:service:AVTransport:2"}) {
    EXPECT_TRUE(announces_renderer(nt)) << nt;
  }
  for (const char* nt :
       {"upnp:rootdevice", "uuid:tv-1", "urn:schemas-upnp-org:device:MediaServer:1",
        "urn:schemas-upnp-org:service:RenderingControl:1",
        "urn:schemas-upnp-org:device:mediarenderer:1", ""}) {
    EXPECT_FALSE(announces_renderer(nt)) << nt;
  }
}

TEST(SsdpSearch, MSearchText) {
  EXPECT_EQ(msearch_text("ssdp:all"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: ssdp:all\r\n\r\n");
}

TEST(SsdpSearch, AddressChoice) {
  const std::uint32_t lan = 0xC0A80102, vpn = 0x0A080001, link = 0xA9FE0001;
  EXPECT_EQ(search_addresses({0x7F000001, lan, vpn, lan, link, 0x7F000002}),
            (std::vector<std::uint32_t>{lan, vpn, link}));
  EXPECT_EQ(search_addresses({0x7F000001}), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(search_addresses({}), (std::vector<std::uint32_t>{0}));
}

// A UDP socket on loopback standing for one interface's search socket.
struct LoopbackSocket {
  int fd = -1;
  sockaddr_in address{};
  LoopbackSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~LoopbackSocket() { ::close(fd); }
  void receive_from(int sender, const std::string& datagram) const {
    ::sendto(sender, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
};

// A quiet interface listed first must not starve the busy one: three renderers that each
// answer with sixteen datagrams at once are all found within a window in which a loop that
// reads one datagram per socket per 150 ms wait would see only the first.
TEST(SsdpSearch, SilentSocketDoesNotStarveChattyOne) {
  LoopbackSocket silent, lan;
  LoopbackSocket device;
  for (const char* host :
       {"http://10.0.0.1/d.xml", "http://10.0.0.2/d.xml", "http://10.0.0.3/d.xml"}) {
    for (int i = 0; i < 16; ++i) {
      lan.receive_from(device.fd, "HTTP/1.1 200 OK\r\nST: st" + std::to_string(i) +
                                      "\r\nLOCATION: " + host + "\r\n\r\n");
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  // Each new location is told once, as it comes, in the order of the list.
  std::vector<std::string> told;
  const auto found = listen_for_locations({silent.fd, lan.fd}, deadline,
                                          [&told](const std::string& l, const std::string&,
                                                  std::chrono::seconds) { told.push_back(l); });
  const std::vector<std::string> expected{"http://10.0.0.1/d.xml", "http://10.0.0.2/d.xml",
                                          "http://10.0.0.3/d.xml"};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(told, expected);
}

TEST(SsdpSearch, LongDatagramIsReadAsItsFirst2048Bytes) {
  LoopbackSocket lan, device;
  // The location line straddles the cut: its value ends at byte 2048.
  std::string head = "HTTP/1.1 200 OK\r\nLOCATION: http://h/";
  std::string datagram = head + std::string(3000 - head.size(), 'p');
  lan.receive_from(device.fd, datagram);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  const auto found = listen_for_locations({lan.fd}, deadline);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "http://h/" + std::string(2048 - head.size(), 'p'));
}

TEST(SsdpSearch, NoAnswersIsAnEmptyList) {
  LoopbackSocket lan;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  EXPECT_TRUE(listen_for_locations({lan.fd}, deadline).empty());
}

// ---- SOAP text ------------------------------------------------------------------------------

TEST(SoapText, XmlEscape) {
  EXPECT_EQ(xml_escape("A & B"), "A &amp; B");
  EXPECT_EQ(xml_escape("<a href=\"x\">it's</a>"),
            "&lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt;");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  // Tab, line ends, DEL, C1 controls and the noncharacters outside the BMP's end are XML.
  const std::string plain =
      "plain\t\r\n text \x7F\xC2\x85 \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBC "
      "\xF4\x8F\xBF\xBF \xEF\xB7\x90";
  EXPECT_EQ(xml_escape(plain), plain);
  EXPECT_EQ(xml_escape(""), "");
}

// What XML 1.0 does not allow becomes U+FFFD: strict renderers refuse a whole request for one
// such character, and titles come from strangers' feeds.
TEST(SoapText, XmlEscapeReplacesWhatXmlDoesNotAllow) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A\x01"
       "B",
       "A" + fffd + "B"},
      {"A\0B"s, "A" + fffd + "B"},
      {"\x1B[31m\x0C\x1F", fffd + "[31m" + fffd + fffd},
      {"A\xEF\xBF\xBE"
       "B\xEF\xBF\xBF",
       "A" + fffd + "B" + fffd},  // U+FFFE, U+FFFF
      {"<\x08>", "&lt;" + fffd + "&gt;"},
      // Bytes that are not UTF-8, an encoded surrogate among them.
      {"A\xFF"
       "B",
       "A" + fffd + "B"},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xEF\xBF", fffd},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(xml_escape(text), escaped) << text;
}

// Every text of a cast that XML does not allow, in the title, the media URL and the subtitle
// URL: the body is well-formed, and so is the metadata document inside it.
TEST(SoapText, ControlCharactersMakeWellFormedDocuments) {
  const std::string bad = "\x01\x00\x1B\x0C\xEF\xBF\xBE\xEF\xBF\xBF"s;
  MediaFacts facts{"video/mp4", 61, "http://m/s" + bad + ".srt"};
  const std::string media = "http://m/v" + bad + ".mp4";
  const std::string title = "A" + bad + "B";
  std::string shown_title = "A";
  for (int i = 0; i < 6; ++i) shown_title += "\xEF\xBF\xBD";
  shown_title += "B";
  for (const std::string& metadata :
       {didl_lite(media, title), didl_lite_as(media, title, "audio/flac"),
        didl_lite_with(media, title, facts)}) {
    const auto didl = platform::xml::parse(metadata);
    ASSERT_TRUE(didl) << didl.error() << "\n" << metadata;
    const auto envelope =
        platform::xml::parse(soap_envelope(set_av_transport_uri_body_with(media, metadata)));
    ASSERT_TRUE(envelope) << envelope.error();
    std::optional<std::string_view> shown;
    for (const auto node : didl->nodes()) {
      if (node.is_element() && node.local_name() == "title") shown = node.first_child_text();
    }
    EXPECT_EQ(shown, shown_title);
  }
}

// The body of a described cast with controls in every text, byte for byte; the end-to-end
// case sends the same through /cast and checks the same file against what a renderer receives.
TEST(SoapText, ControlCharactersEnvelopeBytes) {
  std::ifstream in(std::string(LF_TEST_DATA) + "/cast/set-av-transport-uri-controls.xml",
                   std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  const std::string media = "http://m/v\x01.mp4?a=1&b=2";
  const std::string title =
      "A\x01"
      "B\0C\x1B[0m\x0C\xEF\xBF\xBE\xEF\xBF\xBF\t\xC3\xA9"s;
  const MediaFacts facts{"video/mp4", 61, "http://m/s\x07.srt"};
  EXPECT_EQ(
      soap_envelope(set_av_transport_uri_body_with(media, didl_lite_with(media, title, facts))),
      expected);
}

TEST(SoapText, FixedBodies) {
  EXPECT_EQ(stop_body(),
            "<u:Stop xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0"
            "</InstanceID></u:Stop>");
  EXPECT_EQ(soap_action_header("Play"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(soap_content_type, "text/xml; charset=\"utf-8\"");
}

// The whole request body for a URL and title that need every escape, byte for byte; the
// end-to-end case checks the same file against what a renderer receives.
TEST(SoapText, SetAvTransportUriEnvelopeBytes) {
  std::ifstream in(std::string(LF_TEST_DATA) + "/cast/set-av-transport-uri.xml", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(soap_envelope(set_av_transport_uri_body("http://m/v.mp4?a=1&b=2", "A & B <\"'>")),
            expected);
}

TEST(SoapText, EmptyTitleGivesAnEmptyTitleElement) {
  EXPECT_NE(didl_lite("u", "").find("<dc:title></dc:title>"), std::string::npos);
  EXPECT_NE(set_av_transport_uri_body("u", "").find("&lt;dc:title&gt;&lt;/dc:title&gt;"),
            std::string::npos);
}

// The forms sent after a renderer refused video/mp4: each kind of media with its own class
// and DLNA fields, and the empty metadata.
TEST(SoapText, MetadataOfTheMediasOwnType) {
  EXPECT_EQ(didl_lite_as("http://m/a.mkv?x=1&y=2", "A & B", "video/x-matroska"),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\""
            "http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/"
            "upnp/\"><item id=\"0\" parentID=\"-1\" restricted=\"1\"><dc:title>A &amp; B"
            "</dc:title><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\""
            "http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
            "01700000000000000000000000000000\">http://m/a.mkv?x=1&amp;y=2</res></item>"
            "</DIDL-Lite>");
  const std::string audio = didl_lite_as("u", "t", "audio/flac");
  EXPECT_NE(audio.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class><res "
                       "protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                       "DLNA.ORG_FLAGS=0170"),
            std::string::npos)
      << audio;
  const std::string image = didl_lite_as("u", "t", "image/png");
  EXPECT_NE(image.find("<upnp:class>object.item.imageItem.photo</upnp:class><res protocolInfo"
                       "=\"http-get:*:image/png:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D0"),
            std::string::npos)
      << image;
  EXPECT_EQ(set_av_transport_uri_body_with("http://m/v?a&b", ""),
            "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID><CurrentURI>http://m/v?a&amp;b</CurrentURI>"
            "<CurrentURIMetaData></CurrentURIMetaData></u:SetAVTransportURI>");
}

TEST(SoapText, FailureTexts) {
  struct Case {
    long status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {500, "Play \xE2\x86\x92 500 Internal Server Error"},
      {300, "Play \xE2\x86\x92 300 Multiple Choices"},
      {404, "Play \xE2\x86\x92 404 Not Found"},
      {599, "Play \xE2\x86\x92 599 <unknown status code>"},
      {199, "Play \xE2\x86\x92 199 <unknown status code>"},
      // Phrases that differ between versions of the HTTP standards and libraries stay ours.
      {413, "Play \xE2\x86\x92 413 Payload Too Large"},
      {422, "Play \xE2\x86\x92 422 Unprocessable Entity"},
      {103, "Play \xE2\x86\x92 103 Early Hints"},
      {418, "Play \xE2\x86\x92 418 I'm a teapot"},
      {425, "Play \xE2\x86\x92 425 Too Early"},
      {444, "Play \xE2\x86\x92 444 <unknown status code>"},
      {499, "Play \xE2\x86\x92 499 <unknown status code>"},
      {1000, "Play \xE2\x86\x92 1000 <unknown status code>"},
      {-1, "Play \xE2\x86\x92 -1 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_failed_text("Play", c.status), c.text);
  EXPECT_EQ(request_failed_text("Stop", "Timeout was reached"),
            "Stop request failed: Timeout was reached");
}

// ---- What a renderer's answer says ---------------------------------------------------------

std::string soap_answer(const std::string& body_inner, const std::string& prolog = "") {
  return "<?xml version=\"1.0\"?>" + prolog +
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body_inner +
         "</s:Body></s:Envelope>";
}

std::string upnp_fault(const std::string& error_inner) {
  return soap_answer(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" +
      error_inner + "</UPnPError></detail></s:Fault>");
}

TEST(SoapReply, UpnpErrorOfAFault) {
  struct Case {
    std::string name;
    std::string body;
    optional<std::string> suffix;
  };
  const std::string long_description(150, 'x');
  const std::string two_byte = "\xC3\xA9";  // é
  std::string accents;
  for (int i = 0; i < 101; ++i) accents += two_byte;  // 202 bytes
  const std::vector<Case> cases = {
      {"code and description",
       upnp_fault("<errorCode>716</errorCode><errorDescription>Resource not found"
                  "</errorDescription>"),
       " (UPnP error 716: Resource not found)"},
      {"code only", upnp_fault("<errorCode> 714 </errorCode>"), " (UPnP error 714)"},
      {"blank description",
       upnp_fault("<errorCode>714</errorCode><errorDescription> \n "
                  "</errorDescription>"),
       " (UPnP error 714)"},
      {"controls dropped, then trimmed",
       upnp_fault("<errorCode>714</errorCode><errorDescription>\t Illegal\tMIME\xC2\x85"
                  "-type \x7F\r\n</errorDescription>"),
       " (UPnP error 714: IllegalMIME-type)"},
      {"description cut to 200 bytes, never inside a character",
       upnp_fault("<errorCode>716</errorCode><errorDescription>" + accents + "</errorDescription>"),
       " (UPnP error 716: " + accents.substr(0, 200) + ")"},
      {"prefixed parts",
       soap_answer("<s:Fault><detail><e:UPnPError xmlns:e=\"urn:x\"><e:errorCode>718"
                   "</e:errorCode><e:errorDescription>Invalid InstanceID</e:errorDescription>"
                   "</e:UPnPError></detail></s:Fault>"),
       " (UPnP error 718: Invalid InstanceID)"},
      {"errorDescription before errorCode",
       upnp_fault("<errorDescription>Seek mode not supported</errorDescription>"
                  "<errorCode>710</errorCode>"),
       " (UPnP error 710: Seek mode not supported)"},
      {"code not a number", upnp_fault("<errorCode>71a</errorCode>"), std::nullopt},
      {"code too long", upnp_fault("<errorCode>7000000000</errorCode>"), std::nullopt},
      {"no code", upnp_fault("<errorDescription>x</errorDescription>"), std::nullopt},
      {"fault without UPnPError",
       soap_answer("<s:Fault><faultcode>s:Server</faultcode><faultstring>x</faultstring>"
                   "</s:Fault>"),
       std::nullopt},
      {"UPnPError outside a fault",
       soap_answer("<UPnPError><errorCode>716</errorCode>"
                   "</UPnPError>"),
       std::nullopt},
      {"not a SOAP envelope",
       "<Envelope><Body><Fault><UPnPError><errorCode>716</errorCode></UPnPError></Fault>"
       "</Body></Envelope>",
       std::nullopt},
      {"document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE x>" + upnp_fault("<errorCode>716</errorCode>").substr(21),
       std::nullopt},
      {"not XML", "Internal Server Error", std::nullopt},
      {"empty", "", std::nullopt},
      {"larger than the bound",
       upnp_fault("<errorCode>716</errorCode><!--" + std::string(max_soap_reply_bytes, 'p') +
                  "-->"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = upnp_error_of(c.body);
    EXPECT_EQ(error ? optional<std::string>(upnp_error_suffix(*error)) : std::nullopt, c.suffix);
  }
}

TEST(SoapReply, TransportStateOfGetTransportInfo) {
  const auto info = [](const std::string& inner) {
    return soap_answer(
        "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" +
        inner + "</u:GetTransportInfoResponse>");
  };
  EXPECT_EQ(transport_state_of(info("<CurrentTransportState>PLAYING</CurrentTransportState>"
                                    "<CurrentTransportStatus>OK</CurrentTransportStatus>")),
            "PLAYING");
  EXPECT_EQ(transport_state_of(info("<CurrentTransportStatus>OK</CurrentTransportStatus>"
                                    "<CurrentTransportState>\n STOPPED \n"
                                    "</CurrentTransportState>")),
            "STOPPED");
  EXPECT_EQ(transport_state_of(info("<CurrentTransportState> </CurrentTransportState>")),
            std::nullopt);
  EXPECT_EQ(transport_state_of(info("")), std::nullopt);
  EXPECT_EQ(transport_state_of(soap_answer("<CurrentTransportState>PLAYING"
                                           "</CurrentTransportState>")),
            std::nullopt);
  EXPECT_EQ(transport_state_of("<!DOCTYPE x><a/>"), std::nullopt);
  EXPECT_EQ(transport_state_of(""), std::nullopt);
}

// ---- One SOAP call against a renderer of the test's own -------------------------------------

SoapCallResult call(const std::string& url, const std::string& action, SoapAnswer wanted) {
  asio::io_context ioc(1);
  platform::http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(5);
  auto client = platform::http::Client::make(ioc.get_executor(), options);
  EXPECT_TRUE(client) << client.error();
  SoapCallResult result = tl::unexpected(SoapFailure{"not run", 0, std::nullopt});
  auto body = [&]() -> asio::awaitable<void> {
    auto pending = soap_call(*client, platform::url::parse(url), action, "<u:X/>", wanted);
    result = co_await std::move(pending);
  };
  asio::co_spawn(ioc, body, asio::detached);
  ioc.run();
  return result;
}

TEST(SoapText, ClockTimes) {
  EXPECT_EQ(clock_time(0), "0:00:00");
  EXPECT_EQ(clock_time(3725), "1:02:05");
  EXPECT_EQ(clock_time(360000), "100:00:00");
  const std::vector<std::pair<std::string, optional<std::uint64_t>>> read = {
      {"0:00:07", 7},
      {"1:23:45.500", 5025},
      {"12:00:00", 43200},
      {"0:00:10.1/3", 10},
      {"100:00:00", 360000},
      {"0:0:5", 5},
      {"NOT_IMPLEMENTED", {}},
      {"", {}},
      {"-0:00:01", {}},
      {"1:60:00", {}},
      {"0:00:60", {}},
      {"0:00", {}},
      {"0:00:05.", {}},
      {"0:00:05.1/", {}},
      {" 0:00:05", {}},
      {"0:000:05", {}},
      {"99999999999:00:00", {}},
  };
  for (const auto& [text, seconds] : read) EXPECT_EQ(seconds_of_clock_time(text), seconds) << text;
}

TEST(SoapReply, AnswerArguments) {
  const std::string answer =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<Track>1</Track><RelTime>\n 0:00:07 </RelTime><TrackURI/>"
      "</u:GetPositionInfoResponse></s:Body></s:Envelope>";
  const auto args = answer_arguments(answer, "GetPositionInfo");
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ(*argument(*args, "RelTime"), "0:00:07");
  EXPECT_EQ(*argument(*args, "TrackURI"), "");
  EXPECT_EQ(argument(*args, "AbsTime"), nullptr);
  EXPECT_FALSE(answer_arguments(answer, "GetTransportInfo"));
  EXPECT_FALSE(answer_arguments("<html/>", "GetPositionInfo"));
}

TEST(SoapCall, TheHeadDecidesAndOnlyAFaultIsRead) {
  const std::string arrow = " \xE2\x86\x92 ";
  const std::string fault = upnp_fault("<errorCode>716</errorCode>");
  auto head = [](const std::string& status, std::size_t length) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t huge = std::size_t{100} << 20;
  struct Case {
    const char* name;
    test::Answer answer;
    SoapAnswer wanted;
    // Success: the body handed back; failure: the text, or its start when it ends in ": ".
    tl::expected<std::string, std::string> outcome;
  };
  const std::vector<Case> cases = {
      {"200, then a reset",
       {head("200 OK", 400) + "<s:Env", {}, false, 0, true},
       SoapAnswer::status,
       ""},
      {"500, then a reset",
       {head("500 Internal Server Error", 400) + "<s:Env", {}, false, 0, true},
       SoapAnswer::status,
       tl::unexpected("Stop" + arrow + "500 Internal Server Error")},
      {"500 with a fault",
       {head("500 Internal Server Error", fault.size()) + fault},
       SoapAnswer::status,
       tl::unexpected("Stop" + arrow + "500 Internal Server Error (UPnP error 716)")},
      {"500 with a fault, then a reset",
       {head("500 Internal Server Error", fault.size() + 10) + fault, {}, false, 0, true},
       SoapAnswer::status,
       tl::unexpected("Stop" + arrow + "500 Internal Server Error")},
      {"200 with 100 MiB", {.bytes = head("200 OK", huge), .filler = huge}, SoapAnswer::status, ""},
      {"500 with 100 MiB",
       {.bytes = head("500 Internal Server Error", huge), .filler = huge},
       SoapAnswer::status,
       tl::unexpected("Stop" + arrow + "500 Internal Server Error")},
      {"a reset inside the head",
       {"HTTP/1.1 200 OK\r\nContent-Le", {}, false, 0, true},
       SoapAnswer::status,
       tl::unexpected(std::string("Stop request failed: "))},
      {"200 whose body is wanted", {head("200 OK", fault.size()) + fault}, SoapAnswer::body, fault},
      {"200 whose wanted body is cut",
       {head("200 OK", 400) + "<s:Env", {}, false, 0, true},
       SoapAnswer::body,
       ""},
      {"200 whose wanted body is too large",
       {.bytes = head("200 OK", huge), .filler = huge},
       SoapAnswer::body,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Server server([&c](const test::Seen&) { return c.answer; });
    const auto result = call(server.url("/ctl"), "Stop", c.wanted);
    EXPECT_LT(server.sent_bytes(), std::size_t{32} << 20);
    if (c.outcome) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(*result, *c.outcome);
      continue;
    }
    ASSERT_FALSE(result);
    const std::string& expected = c.outcome.error();
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(result.error().text.starts_with(expected)) << result.error().text;
      EXPECT_GT(result.error().text.size(), expected.size());
    } else {
      EXPECT_EQ(result.error().text, expected);
    }
  }
}

// ---- Device descriptions -------------------------------------------------------------------

std::string description(const std::string& device_inner,
                        const std::string& name_element = "<friendlyName>Den TV</friendlyName>") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>" +
         name_element + device_inner + "</device></root>";
}

std::string service(const std::string& type, const std::string& control) {
  return "<serviceList><service><serviceType>" + type + "</serviceType>" + control +
         "</service></serviceList>";
}

const std::string av = "urn:schemas-upnp-org:service:AVTransport:1";

// What the plain /discover list shows of a renderer.
struct Found {
  std::string name;
  std::string controlUrl;
};

TEST(Description, Cases) {
  const auto location = *lf::platform::url::parse("http://192.0.2.7:49152/dev/desc.xml");
  struct Case {
    std::string what;
    std::string body;
    optional<Found> renderer;
  };
  const std::vector<Case> cases = {
      {"absolute path control URL",
       description(service(av, "<controlURL>/upnp/control/AVTransport1</controlURL>")),
       Found{"Den TV", "http://192.0.2.7:49152/upnp/control/AVTransport1"}},
      {"relative control URL",
       description(service(av, "<controlURL>AVTransport/ctrl</controlURL>")),
       Found{"Den TV", "http://192.0.2.7:49152/dev/AVTransport/ctrl"}},
      {"scheme-relative control URL",
       description(service(av, "<controlURL>//other:8080/c</controlURL>")),
       Found{"Den TV", "http://other:8080/c"}},
      {"absolute control URL kept verbatim",
       description(service(av, "<controlURL>http://Other:80/a/../c</controlURL>")),
       Found{"Den TV", "http://Other:80/a/../c"}},
      {"capital HTTP goes through the parser",
       description(service(av, "<controlURL>HTTP://Other/c</controlURL>")),
       Found{"Den TV", "http://other/c"}},
      {"spaces around a relative control URL are dropped",
       description(service(av, "<controlURL>\n  /c  \n</controlURL>")),
       Found{"Den TV", "http://192.0.2.7:49152/c"}},
      {"no friendlyName", description(service(av, "<controlURL>/c</controlURL>"), ""),
       Found{"DLNA device", "http://192.0.2.7:49152/c"}},
      {"empty friendlyName",
       description(service(av, "<controlURL>/c</controlURL>"), "<friendlyName/>"),
       Found{"DLNA device", "http://192.0.2.7:49152/c"}},
      {"white space in the name is kept",
       description(service(av, "<controlURL>/c</controlURL>"),
                   "<friendlyName>\n    Den &amp; TV\n  </friendlyName>"),
       Found{"\n    Den & TV\n  ", "http://192.0.2.7:49152/c"}},
      {"namespaced friendlyName",
       description(service(av, "<controlURL>/c</controlURL>"),
                   "<x:friendlyName xmlns:x=\"urn:x\">Prefixed</x:friendlyName>"),
       Found{"Prefixed", "http://192.0.2.7:49152/c"}},
      {"friendlyName written after the serviceList is still read",
       description(service(av, "<controlURL>/c</controlURL>") + "<friendlyName>Late</friendlyName>",
                   ""),
       Found{"Late", "http://192.0.2.7:49152/c"}},
      {"embedded device's service, root device's name",
       description("<deviceList><device><friendlyName>Inner</friendlyName>" +
                   service(av, "<controlURL>/inner</controlURL>") + "</device></deviceList>"),
       Found{"Den TV", "http://192.0.2.7:49152/inner"}},
      {"version 2 service type qualifies",
       description(
           service("urn:schemas-upnp-org:service:AVTransport:2", "<controlURL>/c2</controlURL>")),
       Found{"Den TV", "http://192.0.2.7:49152/c2"}},
      {"AVTRANSPORT in capitals does not qualify",
       description(
           service("urn:schemas-upnp-org:service:AVTRANSPORT:1", "<controlURL>/c</controlURL>")),
       std::nullopt},
      {"first AVTransport service without controlURL: the second is not tried",
       description("<serviceList><service><serviceType>" + av +
                   "</serviceType></service><service><serviceType>" + av +
                   "</serviceType><controlURL>/c</controlURL></service></serviceList>"),
       std::nullopt},
      {"other services are passed over",
       description("<serviceList><service><serviceType>urn:x:RenderingControl:1</serviceType>"
                   "<controlURL>/rc</controlURL></service><service><serviceType>" +
                   av + "</serviceType><controlURL>/av</controlURL></service></serviceList>"),
       Found{"Den TV", "http://192.0.2.7:49152/av"}},
      {"media server without AVTransport",
       description(service("urn:schemas-upnp-org:service:ContentDirectory:1",
                           "<controlURL>/cd</controlURL>")),
       std::nullopt},
      {"DOCTYPE is refused",
       "<?xml version=\"1.0\"?><!DOCTYPE root><root><device><friendlyName>D</friendlyName>" +
           service(av, "<controlURL>/c</controlURL>") + "</device></root>",
       std::nullopt},
      {"not XML", "<html><body>404", std::nullopt},
      {"empty body", "", std::nullopt},
      {"bad UTF-8 in the name becomes U+FFFD",
       description(service(av, "<controlURL>/c</controlURL>"),
                   "<friendlyName>TV\xFF</friendlyName>"),
       Found{"TV\xEF\xBF\xBD", "http://192.0.2.7:49152/c"}},
  };
  for (const auto& c : cases) {
    const auto got = renderer_from_description(location, c.body);
    ASSERT_EQ(got.has_value(), c.renderer.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->name, c.renderer->name) << c.what;
      EXPECT_EQ(got->controlUrl, c.renderer->controlUrl) << c.what;
    }
  }
}

TEST(Description, DetailsOfTheDeviceHoldingTheService) {
  const auto location = *lf::platform::url::parse("http://192.0.2.7:49152/dev/desc.xml");
  const auto icon = [](std::string type, std::string w, std::string h, std::string url) {
    return "<icon><mimetype>" + type + "</mimetype><width>" + w + "</width><height>" + h +
           "</height><url>" + url + "</url></icon>";
  };
  // The root device is a media server; the renderer is the embedded device.
  const std::string body =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<friendlyName>Box</friendlyName><UDN>uuid:root</UDN><manufacturer>Outer</manufacturer>"
      "<deviceList><device><UDN>\n uuid:inner \n</UDN><manufacturer> Maker </manufacturer>"
      "<modelName>M1</modelName><iconList>" +
      icon("image/png", "48", "48", "/i48.png") + icon("image/gif", "999", "999", "/big.gif") +
      icon("image/jpeg", "120", "100", "icons/i120.jpg") +
      icon("image/png", "100", "120", "/tie-later.png") + icon("image/png", "x", "1", "/bad.png") +
      "</iconList><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
      "RenderingControl:1</serviceType><controlURL>rc</controlURL></service><service>"
      "<serviceType>" +
      av + "</serviceType><controlURL>/av</controlURL></service>" +
      "</serviceList></device></deviceList></device></root>";
  const auto got = renderer_from_description(location, body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Box");
  EXPECT_EQ(got->details.udn, "uuid:inner");
  EXPECT_EQ(got->details.manufacturer, "Maker");
  EXPECT_EQ(got->details.model, "M1");
  EXPECT_EQ(got->details.renderingControlUrl, "http://192.0.2.7:49152/dev/rc");
  EXPECT_EQ(got->details.iconUrl, "http://192.0.2.7:49152/dev/icons/i120.jpg");
  EXPECT_FALSE(got->details.localAddress);

  const auto bare =
      renderer_from_description(location, description(service(av, "<controlURL>/c</controlURL>")));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->details.udn || bare->details.manufacturer || bare->details.model ||
               bare->details.renderingControlUrl || bare->details.iconUrl);
}

// Any device on the network picks what the host loads as its icon: only http and https.
TEST(Description, IconsOnlyAtHttpUrls) {
  const auto location = *lf::platform::url::parse("http://192.0.2.7:49152/dev/desc.xml");
  const auto icons = [](const std::vector<std::pair<int, std::string>>& list) {
    std::string out = "<iconList>";
    for (const auto& [size, url] : list) {
      const std::string n = std::to_string(size);
      out += "<icon><mimetype>image/png</mimetype><width>" + n + "</width><height>" + n +
             "</height><url>" + url + "</url></icon>";
    }
    return description(service(av, "<controlURL>/c</controlURL>") + out + "</iconList>");
  };
  const std::vector<std::string> hostile = {"file:///etc/passwd",
                                            "javascript:alert(1)",
                                            "data:image/png;base64,AAAA",
                                            "ftp://192.0.2.7/i.png",
                                            "JavaScript:alert(1)",
                                            " file:///x",
                                            "http://"};
  for (const auto& url : hostile) {
    const auto alone = renderer_from_description(location, icons({{512, url}}));
    ASSERT_TRUE(alone) << url;
    EXPECT_EQ(alone->details.iconUrl, std::nullopt) << url;
    // The next largest icon is taken instead, whichever comes first.
    const auto beside =
        renderer_from_description(location, icons({{48, "/small.png"},
                                                   {512, url},
                                                   {64, "https://cdn.example/i.png"},
                                                   {32, "/smaller.png"}}));
    ASSERT_TRUE(beside) << url;
    EXPECT_EQ(beside->details.iconUrl, "https://cdn.example/i.png") << url;
  }
  const auto resolved =
      renderer_from_description(location, icons({{48, "icons/i.png"}, {64, "https:///Cdn/i.png"}}));
  ASSERT_TRUE(resolved);
  // As the host's own parser will read it.
  EXPECT_EQ(resolved->details.iconUrl, "https://cdn/i.png");
}

TEST(Description, DeepNestingIsNoProblem) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_FALSE(renderer_from_description(*lf::platform::url::parse("http://h/d.xml"),
                                         description(deep + service(av, "<x/>"))));
}

// ---- Media URLs -----------------------------------------------------------------------------

TEST(Media, UnreachableMedia) {
  const std::string lan = "http://192.0.2.20:49152/AVTransport/control";
  struct Case {
    std::string media;
    std::string control;
    std::string said;  // a part of the refusal, or empty when the cast may go ahead
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/a.mkv?t=1", lan,
       "the media URL's host 127.0.0.1 is this computer's loopback address, which the renderer "
       "at 192.0.2.20 cannot reach; use an address of this computer on the renderer's network"},
      {"http://127.1/a", lan, "host 127.0.0.1 is this computer's loopback"},
      {"https://127.255.0.9/a", lan, "loopback"},
      {"http://LocalHost./a", lan, "host localhost. is this computer's loopback"},
      {"http://media.localhost:9/a", lan, "loopback"},
      {"http://[::1]:8000/a", lan, "host [::1] is this computer's loopback"},
      {"http://[::ffff:127.0.0.2]/a", lan, "loopback"},
      {"rtsp://127.0.0.1/a", lan, "loopback"},
      {"http://0.0.0.0:8000/a", lan,
       "the media URL's host 0.0.0.0 is the unspecified address, which names no computer the "
       "renderer at 192.0.2.20 could fetch from"},
      {"http://[::]/a", lan, "host [::] is the unspecified address"},
      {"http://[::ffff:0.0.0.0]/a", lan, "unspecified"},
      // Reachable, or not this computer's loopback at all.
      {"http://192.0.2.10:8000/a.mkv", lan, ""},
      {"http://localhostx/a", lan, ""},
      {"http://127.example/a", lan, ""},
      {"http://[::2]/a", lan, ""},
      {"http://[::ffff:10.0.0.1]/a", lan, ""},
      // A renderer on this computer reaches its loopback.
      {"http://127.0.0.1:8000/a", "http://127.0.0.1:49152/ctl", ""},
      {"http://localhost/a", "http://[::1]/ctl", ""},
      {"http://[::1]/a", "http://localhost:1/ctl", ""},
      {"http://0.0.0.0/a", "http://0.0.0.0:1/ctl", ""},
      // What does not parse is left to the cast to fail as it always has.
      {"u", lan, ""},
      {"http://127.0.0.1/a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media + " to " + c.control);
    const auto why = unreachable_media(c.media, c.control);
    if (c.said.empty()) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.said), std::string::npos) << *why;
  }
}

TEST(Media, TypeFromTheServerOrTheExtension) {
  const std::vector<std::pair<std::string, optional<std::string>>> content_types = {
      {"video/x-matroska", "video/x-matroska"},
      {"Video/MP4; charset=binary", "video/mp4"},
      {" audio/flac\t", "audio/flac"},
      {"image/png;", "image/png"},
      {"application/octet-stream", std::nullopt},
      {"text/html; charset=utf-8", std::nullopt},
      {"video/", std::nullopt},
      {"video/mp4 x", std::nullopt},
      {"video/\"mp4\"", std::nullopt},
      {"", std::nullopt},
      {"video/" + std::string(200, 'x'), std::nullopt},
  };
  for (const auto& [value, type] : content_types) {
    EXPECT_EQ(media_type_of_content_type(value), type) << value;
  }
  const std::vector<std::pair<std::string, optional<std::string>>> urls = {
      {"http://h/a/film.MKV?name=x.mp4#t=1.mp3", "video/x-matroska"},
      {"http://h/song.flac", "audio/flac"},
      {"http://h/x.m4a", "audio/mp4"},
      {"http://h/clip.ts", "video/mp2t"},
      {"http://h/p.jpg", "image/jpeg"},
      {"http://h/dir.mkv/file", std::nullopt},
      {"http://h/file.unknown", std::nullopt},
      {"http://h/", std::nullopt},
      {"http://h/noext?x=a.mkv", std::nullopt},
  };
  for (const auto& [url, type] : urls) EXPECT_EQ(media_type_of_extension(url), type) << url;
}

// ---- Request records ------------------------------------------------------------------------

TEST(CastRecords, Objects) {
  auto full =
      decode_cast_req(R"({"controlUrl":"http://r/c","url":"http://m/v","title":"T","x":1})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->controlUrl, "http://r/c");
  EXPECT_EQ(full->url, "http://m/v");
  EXPECT_EQ(full->title, optional<std::string>("T"));

  auto untitled = decode_cast_req(R"({"controlUrl":"","url":"","title":null})");
  ASSERT_TRUE(untitled);
  EXPECT_FALSE(untitled->title);
  auto empty_title = decode_cast_req(R"({"controlUrl":"c","url":"u","title":""})");
  ASSERT_TRUE(empty_title);
  EXPECT_EQ(empty_title->title, optional<std::string>(""));

  // A media type's parameters have no place in DLNA's protocolInfo: the type alone is kept.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"video/mp4", "video/mp4"},
      {"video/mp4; codecs=avc1", "video/mp4"},
      {R"(Audio/MP4 ;codecs=\"mp4a.40.2, x\"; rate=48000)", "Audio/MP4"},
      {" video/webm;", "video/webm"},
  };
  for (const auto& [given, kept] : types) {
    auto typed = decode_cast_req(R"({"controlUrl":"c","url":"u","mimeType":")" + given + "\"}");
    ASSERT_TRUE(typed) << given << ": " << typed.error().message;
    ASSERT_TRUE(typed->mimeType) << given;
    EXPECT_EQ(typed->mimeType->value, kept) << given;
  }
  for (const std::string given : {"video", "video/mp4 x; codecs=avc1", ";video/mp4", "video/"}) {
    const auto refused =
        decode_cast_req(R"({"controlUrl":"c","url":"u","mimeType":")" + given + "\"}");
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().path, "mimeType") << given;
  }

  auto stop = decode_stop_req(R"({"controlUrl":"http://r/c"})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->controlUrl, "http://r/c");
}

// Refusals through the real routes, with a wrong token: a body is judged before the token, a
// long positional array is malformed JSON here, every route is gated, and nothing reaches a
// renderer.
TEST(CastRoutes, Refusals) {
  const auto all = routes();
  const frame::Gate gate{"t0k", frame::text_reply(401, "refused")};
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/cast", R"({"control_url":"c","url":"u"})", 422},
      {"/cast", R"({"controlUrl":"c","url":5})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","url":"v"})", 422},
      {"/cast", R"("text")", 422},
      {"/cast", R"(["c","u"])", 422},
      {"/cast", R"(["c","u",null,"x"])", 400},
      {"/cast", "", 400},
      {"/cast", "{", 400},
      {"/cast", R"(["c","u",null])", 401},
      {"/stop", "[]", 422},
      {"/stop", R"(["c","d"])", 400},
      {"/stop", R"(["c"])", 401},
      {"/discover", "", 401},
      {"/discover", "{not json", 401},
      {"/discover", R"({"details":true})", 401},
      {"/discover", R"({"details":"yes"})", 422},
      {"/discover", R"({"cached":1})", 422},
      {"/discover", R"({"cached":true,"details":true})", 401},
      {"/discover", R"({"location":"ftp://10.0.0.2/d.xml"})", 422},
      {"/discover", R"({"location":"/d.xml"})", 422},
      {"/discover", R"({"location":"http://"})", 422},
      {"/discover", R"({"location":7})", 422},
      {"/discover", R"({"location":"https://10.0.0.2:8443/d.xml"})", 401},
      // The positional form of /cast keeps its three values.
      {"/cast", R"(["c","u",null,"video/mp4"])", 400},
      {"/cast", R"({"controlUrl":"c","url":"u","mimeType":"video"})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","mimeType":"; codecs=x"})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","mimeType":"video/mp4; codecs=x"})", 401},
      {"/cast", R"({"controlUrl":"c","url":"u","durationSeconds":-0.5})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","durationSeconds":"60"})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","durationSeconds":1e10})", 422},
      {"/cast", R"({"controlUrl":"c","url":"u","mimeType":null,"durationSeconds":0.5})", 401},
      {"/status", R"({})", 422},
      {"/status", R"(["c","d"])", 400},
      {"/pause", R"({"controlUrl":1})", 422},
      {"/resume", R"(["c"])", 401},
      {"/seek", R"({"controlUrl":"c"})", 422},
      {"/seek", R"({"controlUrl":"c","position":-1})", 422},
      {"/seek", R"({"controlUrl":"c","position":"1:00"})", 422},
      {"/seek", R"({"controlUrl":"c","position":12.5})", 401},
      {"/volume", R"({"level":5})", 422},
      {"/volume", R"({"renderingControlUrl":"r","level":101})", 422},
      {"/volume", R"({"renderingControlUrl":"r","level":-1})", 422},
      {"/volume", R"({"renderingControlUrl":"r","level":50.5})", 422},
      {"/volume", R"({"renderingControlUrl":"r","muted":"yes"})", 422},
      {"/volume", R"({"renderingControlUrl":"r","level":0,"muted":false})", 401},
      {"/volume", R"(["r",100])", 401},
  };
  for (const auto& c : cases) {
    const auto route = std::find_if(all.begin(), all.end(),
                                    [&](const frame::Route& r) { return r.path == c.path; });
    ASSERT_NE(route, all.end()) << c.path;
    frame::Request request;
    request.method = "POST";
    request.path = c.path;
    request.headers = {{"x-lf-token", "wrong"}};
    request.body = c.body;
    asio::io_context context;
    auto reply = asio::co_spawn(context, frame::respond(*route, gate, request), asio::use_future);
    context.run();
    const frame::Reply got = reply.get();
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body << ": " << got.body;
    if (c.status == 401) {
      EXPECT_EQ(got.body, "refused");
    }
  }
  // A refusal names the member and says what was expected.
  const std::vector<std::pair<std::string, std::string>> named = {
      {R"({"renderingControlUrl":"r","level":101})",
       "level: invalid value: integer `101`, expected an integer from 0 to 100"},
      {R"({"renderingControlUrl":"r","muted":1})",
       "muted: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [body, message] : named) {
    const auto got = decode_volume_req(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().path + ": " + got.error().message, message);
  }
  const auto seek = decode_seek_req(R"({"controlUrl":"c","position":-2})");
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().path + ": " + seek.error().message,
            "position: invalid value: integer `-2`, expected a number of seconds from 0 to "
            "4294967295");
  auto positional = decode_cast_req(R"(["c","u",null])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->controlUrl, "c");
  EXPECT_FALSE(positional->title);
  ASSERT_TRUE(decode_stop_req(R"(["c"])"));
}

}  // namespace
}  // namespace lf::cast
