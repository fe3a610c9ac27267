"""lf_cast_sidecar end to end: SOAP actions against a fake renderer on loopback, and the SSDP
search inside network namespaces of the test's own (never on the host's interfaces), against
fake devices and a real renderer."""

import html
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import wave

import netns
from fake_renderer import (FakeRenderer, SsdpResponder, action_answer, answer, description,
                           fault, playing_renderer, service, transport_info)
from sidecar import CapturedLog, NamespaceSidecar, Sidecar, wait_for

TOKEN = "cast-token"
DATA = os.environ.get("LF_TEST_DATA",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
ARROW = "\u2192"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def envelope(action_body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' +
            action_body + "</s:Body></s:Envelope>").encode()


PLAY = ('<u:Play xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>'
        "<Speed>1</Speed></u:Play>")
STOP = ('<u:Stop xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>'
        "</u:Stop>")
GET_TRANSPORT_INFO = ('<u:GetTransportInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
                      "<InstanceID>0</InstanceID></u:GetTransportInfo>")
PLAY_500 = "Play %s 500 Internal Server Error" % ARROW


def title_in(set_uri_body):
    text = set_uri_body.decode()
    start = text.index("&lt;dc:title&gt;") + len("&lt;dc:title&gt;")
    return text[start:text.index("&lt;/dc:title&gt;")]


class SoapActions(unittest.TestCase):
    """/cast and /stop against a fake AVTransport endpoint on loopback."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeRenderer()
        cls.sidecar = Sidecar("lf_cast_sidecar", token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.stop()
        cls.fake.close()

    def setUp(self):
        self.fake.clear()
        self.fake.actions.clear()

    def cast(self, body, token=None):
        return self.sidecar.json("/cast", json.dumps(body), token=token)

    def test_cast_sends_set_uri_then_play_exactly(self):
        control = self.fake.url("/ctl/AVTransport")
        status, headers, body = self.cast(
            {"controlUrl": control, "url": "http://m/v.mp4?a=1&b=2", "title": "A & B <\"'>"})
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(headers["content-type"], "application/json")
        set_uri, play = self.fake.taken()
        # The same bytes as the unit test's, from the one file.
        with open(os.path.join(DATA, "cast", "set-av-transport-uri.xml"), "rb") as f:
            expected_set = f.read()
        for rec, action, sent in ((set_uri, "SetAVTransportURI", expected_set),
                                  (play, "Play", envelope(PLAY))):
            self.assertEqual((rec.method, rec.path), ("POST", "/ctl/AVTransport"))
            self.assertEqual(rec.body, sent)
            self.assertEqual(rec.header("Content-Type"), 'text/xml; charset="utf-8"')
            self.assertEqual(rec.header("SOAPAction"),
                             '"urn:schemas-upnp-org:service:AVTransport:1#%s"' % action)
            self.assertIsNone(rec.header("User-Agent"))

        status, _, body = self.sidecar.json("/stop", json.dumps({"controlUrl": control}))
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        stop = self.fake.taken()[-1]
        self.assertEqual(stop.body, envelope(STOP))
        self.assertEqual(stop.header("SOAPAction"),
                         '"urn:schemas-upnp-org:service:AVTransport:1#Stop"')
        self.assertIsNone(stop.header("User-Agent"))

    def test_titles_and_request_forms(self):
        control = self.fake.url("/c")
        cases = [
            ({"controlUrl": control, "url": "u"}, "Lumenfold"),
            ({"controlUrl": control, "url": "u", "title": None}, "Lumenfold"),
            ({"controlUrl": control, "url": "u", "title": ""}, ""),
            ({"controlUrl": control, "url": "u", "title": "T", "extra": [1]}, "T"),
            ([control, "u", None], "Lumenfold"),
            ([control, "u", "<\"'>"], "&amp;lt;&amp;quot;&amp;apos;&amp;gt;"),
        ]
        for body, title in cases:
            with self.subTest(body=body):
                self.fake.clear()
                status, _, reply = self.cast(body)
                self.assertEqual((status, reply), (200, b'{"ok":true}'))
                self.assertEqual(title_in(self.fake.taken()[0].body), title)

    def test_refused_bodies_send_nothing(self):
        control = self.fake.url("/c")
        good = json.dumps({"controlUrl": control, "url": "u"})
        cases = [
            ("/cast", good, {"x-lf-token": "wrong", "content-type": "application/json"}, 401),
            ("/cast", good, {"content-type": "application/json"}, 401),
            ("/stop", json.dumps([control]), {"x-lf-token": TOKEN.upper(),
                                              "content-type": "application/json"}, 401),
            ("/cast", good, {"x-lf-token": "wrong", "content-type": "text/plain"}, 415),
            # Which bodies decode is the routes' unit table; here one of each refusal.
            ("/cast", '{"control_url":"%s","url":"u"}' % control, None, 422),
            ("/stop", json.dumps([control, control]), None, 400),
        ]
        for path, body, headers, status in cases:
            with self.subTest(path=path, body=body, headers=headers):
                headers = headers or {"x-lf-token": TOKEN, "content-type": "application/json"}
                got, hdrs, reply = self.sidecar.request("POST", path, body=body.encode(),
                                                        headers=headers)
                self.assertEqual(got, status, reply)
                if status == 401:
                    self.assertEqual(reply, b"bad token")
                    self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(self.fake.taken(), [])

    def test_failure_statuses(self):
        cases = [
            # (path, {action: status}, route, expected status, expected text, actions sent)
            ("/p500", {"Play": 500}, "/cast", 502, "Play %s 500 Internal Server Error" % ARROW,
             ["SetAVTransportURI", "Play"]),
            ("/s599", {"SetAVTransportURI": 599}, "/cast", 502,
             "SetAVTransportURI %s 599 <unknown status code>" % ARROW, ["SetAVTransportURI"]),
            ("/s300", {"Stop": 300}, "/stop", 502, "Stop %s 300 Multiple Choices" % ARROW,
             ["Stop"]),
            ("/s204", {"SetAVTransportURI": 204, "Play": 299}, "/cast", 200, '{"ok":true}',
             ["SetAVTransportURI", "Play"]),
        ]
        for path, statuses, route, status, text, sent in cases:
            with self.subTest(path=path):
                self.fake.clear()
                for action, code in statuses.items():
                    self.fake.actions[(path, action)] = (code, 0)
                body = {"controlUrl": self.fake.url(path), "url": "http://m/v"}
                if route == "/stop":
                    body = {"controlUrl": self.fake.url(path)}
                got, hdrs, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual((got, reply.decode()), (status, text))
                if status == 502:
                    self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")
                actions = [r.header("SOAPAction").strip('"').rpartition("#")[2]
                           for r in self.fake.taken()]
                self.assertEqual(actions, sent)

    def sent_actions(self):
        return [r.header("SOAPAction").strip('"').rpartition("#")[2] for r in self.fake.taken()]

    def test_play_refused_by_a_renderer_already_playing(self):
        """Error 701 on Play after the URI was taken: the renderer's own state decides."""
        refused = PLAY_500 + " (UPnP error 701: Transition not available)"
        asked = ["SetAVTransportURI", "Play", "GetTransportInfo"]
        cases = [
            # (path, transport state, its answer's status, reply status, text, actions sent)
            ("/playing", "PLAYING", 200, 200, '{"ok":true}', asked),
            ("/transitioning", " TRANSITIONING\n", 200, 200, '{"ok":true}', asked),
            ("/stopped", "STOPPED", 200, 502, refused, asked),
            ("/paused", "PAUSED_PLAYBACK", 200, 502, refused, asked),
            ("/lower", "playing", 200, 502, refused, asked),
            ("/info-fails", "PLAYING", 500, 502, refused, asked),
        ]
        for path, state, info_status, status, text, sent in cases:
            with self.subTest(path=path):
                self.fake.clear()
                playing_renderer(self.fake, path, state, info_status)
                got, _, reply = self.cast({"controlUrl": self.fake.url(path), "url": "http://m/v"})
                self.assertEqual((got, reply.decode()), (status, text))
                self.assertEqual(self.sent_actions(), sent)
                info = self.fake.taken()[-1]
                self.assertEqual((info.method, info.path, info.body),
                                 ("POST", path, envelope(GET_TRANSPORT_INFO)))
                self.assertEqual(info.header("Content-Type"), 'text/xml; charset="utf-8"')

        # Any other refusal of Play, and a 701 anywhere else, is answered as before: no question.
        playing = transport_info("PLAYING")
        others = [
            ("/702", {"Play": (500, 0, fault(702, "No contents"))}, "/cast",
             PLAY_500 + " (UPnP error 702: No contents)", ["SetAVTransportURI", "Play"]),
            ("/503", {"Play": (503, 0, fault(701))}, "/cast",
             "Play %s 503 Service Unavailable (UPnP error 701)" % ARROW,
             ["SetAVTransportURI", "Play"]),
            ("/bare", {"Play": (500, 0)}, "/cast", PLAY_500, ["SetAVTransportURI", "Play"]),
            ("/stop701", {"Stop": (500, 0, fault(701))}, "/stop",
             "Stop %s 500 Internal Server Error (UPnP error 701)" % ARROW, ["Stop"]),
        ]
        for path, actions, route, text, sent in others:
            with self.subTest(path=path):
                self.fake.clear()
                for action, answer_ in actions.items():
                    self.fake.actions[(path, action)] = answer_
                self.fake.actions[(path, "GetTransportInfo")] = (200, 0, playing)
                body = {"controlUrl": self.fake.url(path)}
                if route == "/cast":
                    body["url"] = "http://m/v"
                got, _, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual((got, reply.decode()), (502, text))
                self.assertEqual(self.sent_actions(), sent)

    def test_upnp_error_in_a_fault_says_why(self):
        set_500 = "SetAVTransportURI %s 500 Internal Server Error" % ARROW
        long_text = "\u00e9" * 150  # 300 bytes
        cases = [
            (fault(716, "Resource not found"), set_500 + " (UPnP error 716: Resource not found)"),
            (fault(714), set_500 + " (UPnP error 714)"),
            (fault(714, "  \n "), set_500 + " (UPnP error 714)"),
            (fault(714, "\n  Illegal\u0090 MIME-type\x7f\t\r\n"),
             set_500 + " (UPnP error 714: Illegal MIME-type)"),
            (fault(716, long_text), set_500 + " (UPnP error 716: %s)" % long_text[:100]),
            # Not a fault with a UPnP error, or not readable: nothing is added.
            (fault(716, "Resource not found", b"<!DOCTYPE s:Envelope>"), set_500),
            (fault("x16", "Resource not found"), set_500),
            (b"<html><body>716 Resource not found</body></html>", set_500),
            (fault(716, "Resource not found")[:-20], set_500),
            (b"", set_500),
        ]
        for reply_body, text in cases:
            with self.subTest(body=reply_body[-80:]):
                self.fake.actions[("/fault", "SetAVTransportURI")] = (500, 0, reply_body)
                got, hdrs, reply = self.cast({"controlUrl": self.fake.url("/fault"), "url": "u"})
                self.assertEqual((got, reply.decode()), (502, text))
                self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")
        # A fault in a 2xx answer is still success: the status decides.
        self.fake.actions[("/fault200", "SetAVTransportURI")] = (200, 0, fault(716, "x"))
        got, _, reply = self.cast({"controlUrl": self.fake.url("/fault200"), "url": "u"})
        self.assertEqual((got, reply), (200, b'{"ok":true}'))

    def test_unreachable_control_urls(self):
        closed = "http://127.0.0.1:%d/ctl" % free_port()
        cases = [
            ("/cast", {"controlUrl": closed, "url": "u"}, "SetAVTransportURI request failed: "),
            ("/stop", {"controlUrl": closed}, "Stop request failed: "),
            ("/stop", {"controlUrl": ""}, "Stop request failed: "),
        ]
        for route, body, prefix in cases:
            with self.subTest(body=body):
                status, _, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual(status, 502)
                text = reply.decode()
                self.assertTrue(text.startswith(prefix) and len(text) > len(prefix), text)
                self.assertNotIn("\n", text)

    def test_control_url_is_judged_first(self):
        """A control URL that names no renderer is refused before anything else is looked at;
        /stop answers as it always has."""
        why = " is not an http or https URL with a host, so it names no renderer to control"
        cases = [
            ("/cast", {"controlUrl": "file:///x", "url": "http://127.0.0.1/a.mp4"}, "controlUrl"),
            ("/cast", {"controlUrl": "ftp://127.0.0.1/x", "url": "u"}, "controlUrl"),
            ("/status", {"controlUrl": ""}, "controlUrl"),
            ("/pause", {"controlUrl": "urn:x"}, "controlUrl"),
            ("/resume", {"controlUrl": "/relative"}, "controlUrl"),
            ("/seek", {"controlUrl": "http://", "position": 1}, "controlUrl"),
            ("/volume", {"renderingControlUrl": "file:///rc", "level": 1}, "renderingControlUrl"),
        ]
        for route, body, member in cases:
            with self.subTest(route=route, body=body):
                status, _, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual((status, reply.decode()), (422, member + why))
        status, _, reply = self.sidecar.json("/stop", json.dumps({"controlUrl": "file:///x"}))
        self.assertEqual(status, 502)
        self.assertTrue(reply.decode().startswith("Stop request failed: "), reply)
        self.assertEqual(self.fake.taken(), [])

    def test_cast_describing_the_media_sends_exactly(self):
        control = self.fake.url("/described")
        status, _, body = self.cast({
            "controlUrl": control, "url": "http://m/film.mkv?a=1&b=2", "title": "A & B",
            "mimeType": "video/x-matroska", "durationSeconds": 5025.9,
            "subtitleUrl": "http://m/film.en.vtt?k=1"})
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        with open(os.path.join(DATA, "cast", "set-av-transport-uri-described.xml"), "rb") as f:
            expected = f.read()
        self.assertEqual(self.sent_actions(), ["SetAVTransportURI", "Play"])
        self.assertEqual(self.fake.taken()[0].body, expected)
        # Only the duration given: the type is the extension's (no server answers HEAD here,
        # so the look at the media fails fast), and a subtitle's name comes from its extension.
        cases = [
            ({"durationSeconds": 61}, "http-get:*:video/x-matroska:", 'duration="0:01:01.000"',
             None),
            ({"subtitleUrl": "http://m/s.SRT"}, "http-get:*:video/x-matroska:", None,
             'sec:type="srt"'),
            ({"subtitleUrl": "http://m/subs"}, "http-get:*:video/x-matroska:", None,
             'sec:type="srt"'),
            ({"mimeType": "audio/flac", "durationSeconds": None}, "http-get:*:audio/flac:",
             None, None),
            # Parameters have no place in protocolInfo: the type alone.
            ({"mimeType": 'video/mp4; codecs="avc1.64001F, mp4a.40.2"'},
             "http-get:*:video/mp4:DLNA.ORG_OP", None, None),
        ]
        for extra, info, duration, caption in cases:
            with self.subTest(extra=extra):
                self.fake.clear()
                body = {"controlUrl": control, "url": "http://127.0.0.1:%d/a.mkv" % free_port()}
                body.update(extra)
                status, _, reply = self.cast(body)
                self.assertEqual((status, reply), (200, b'{"ok":true}'))
                didl = metadata_of(self.fake.taken()[0])
                self.assertIn('protocolInfo="%s' % info, didl)
                for part in (duration, caption):
                    if part:
                        self.assertIn(part, didl)
                if not duration:
                    self.assertNotIn("duration=", didl)
                if not caption:
                    self.assertNotIn("CaptionInfoEx", didl)
        # A body with a media member refused at decode time names it.
        for extra, member in (({"mimeType": "video"}, "mimeType"),
                              ({"mimeType": "; codecs=avc1"}, "mimeType"),
                              ({"durationSeconds": -1}, "durationSeconds"),
                              ({"subtitleUrl": 5}, "subtitleUrl")):
            with self.subTest(extra=extra):
                body = {"controlUrl": control, "url": "u"}
                body.update(extra)
                status, _, reply = self.cast(body)
                self.assertEqual(status, 422)
                self.assertIn(": %s: " % member, reply.decode())

    def test_characters_xml_does_not_allow_become_u_fffd(self):
        """Titles come from strangers' feeds: controls, U+FFFE and U+FFFF in any text of a
        cast would make the whole request ill-formed, and the fake refuses such requests as
        strict renderers do."""
        control = self.fake.url("/strict")
        status, _, reply = self.cast({
            "controlUrl": control, "url": "http://m/v\u0001.mp4?a=1&b=2",
            "title": "A\u0001B\u0000C\u001b[0m\u000c\ufffe\uffff\t\u00e9",
            "mimeType": "video/mp4; codecs=avc1", "durationSeconds": 61,
            "subtitleUrl": "http://m/s\u0007.srt"})
        self.assertEqual((status, reply), (200, b'{"ok":true}'))
        self.assertEqual(self.sent_actions(), ["SetAVTransportURI", "Play"])
        set_uri = self.fake.taken()[0]
        self.assertIsNone(set_uri.ill_formed)
        # The same bytes as the unit test's, from the one file.
        with open(os.path.join(DATA, "cast", "set-av-transport-uri-controls.xml"), "rb") as f:
            self.assertEqual(set_uri.body, f.read())
        self.assertEqual(title_in(set_uri.body),
                         "A\ufffdB\ufffdC\ufffd[0m\ufffd\ufffd\ufffd\t\u00e9")
        # The plain form and the routes that name the renderer alone go through the same
        # escaping; an unpaired surrogate never gets that far (no JSON text holds one).
        for body in ({"controlUrl": control, "url": "http://m/v", "title": "\u0002\uffff"},
                     [control, "http://m/\u001f", None]):
            with self.subTest(body=body):
                self.fake.clear()
                status, _, reply = self.cast(body)
                self.assertEqual((status, reply), (200, b'{"ok":true}'))
                self.assertEqual([r.ill_formed for r in self.fake.taken()], [None, None])
        self.fake.clear()
        status, _, _ = self.cast({"controlUrl": control, "url": "u", "title": "\ud800"})
        self.assertEqual(status, 400)
        self.assertEqual(self.fake.taken(), [])

    def test_a_busy_renderer_is_stopped_and_asked_again(self):
        """705 or 701 on SetAVTransportURI: Stop, wait for STOPPED, the same request again."""
        def once_then(first, then):
            calls = []

            def answer_(rec):
                calls.append(rec)
                return first if len(calls) == 1 else then
            return answer_

        def states(*seq):
            calls = []

            def answer_(rec):
                calls.append(rec)
                return (200, 0, transport_info(seq[min(len(calls), len(seq)) - 1]))
            return answer_

        locked = fault(705, "Transport is locked")
        path = "/locked"
        self.fake.actions[(path, "SetAVTransportURI")] = once_then((500, 0, locked), (200, 0))
        self.fake.actions[(path, "GetTransportInfo")] = states("PLAYING", "TRANSITIONING",
                                                               "STOPPED")
        status, _, reply = self.cast({"controlUrl": self.fake.url(path), "url": "http://m/v"})
        self.assertEqual((status, reply), (200, b'{"ok":true}'))
        self.assertEqual(self.sent_actions(), ["SetAVTransportURI", "Stop"] +
                         ["GetTransportInfo"] * 3 + ["SetAVTransportURI", "Play"])
        taken = self.fake.taken()
        self.assertEqual(taken[0].body, taken[5].body)
        self.assertEqual(taken[1].body, envelope(STOP))
        polls = [r.at for r in taken if "GetTransportInfo" in r.header("SOAPAction")]
        self.assertTrue(all(b - a >= 0.2 for a, b in zip(polls, polls[1:])), polls)

        # NO_MEDIA_PRESENT counts as stopped; 701 is the same story.
        self.fake.clear()
        path = "/transition"
        self.fake.actions[(path, "SetAVTransportURI")] = once_then((500, 0, fault(701)),
                                                                   (200, 0))
        self.fake.actions[(path, "GetTransportInfo")] = states("NO_MEDIA_PRESENT")
        status, _, reply = self.cast({"controlUrl": self.fake.url(path), "url": "http://m/v"})
        self.assertEqual((status, reply), (200, b'{"ok":true}'))
        self.assertEqual(self.sent_actions(), ["SetAVTransportURI", "Stop", "GetTransportInfo",
                                               "SetAVTransportURI", "Play"])

        # A renderer that never says it stopped is asked again after 3 seconds, once: its
        # second refusal is the answer.
        self.fake.clear()
        path = "/stuck"
        self.fake.actions[(path, "SetAVTransportURI")] = once_then(
            (500, 0, locked), (500, 0, fault(705, "Still locked")))
        self.fake.actions[(path, "GetTransportInfo")] = states("PLAYING")
        status, _, reply = self.cast({"controlUrl": self.fake.url(path), "url": "http://m/v"})
        self.assertEqual((status, reply.decode()), (502, "SetAVTransportURI %s 500 Internal "
                                                         "Server Error (UPnP error 705: Still "
                                                         "locked)" % ARROW))
        sent = self.sent_actions()
        self.assertEqual(sent[:2], ["SetAVTransportURI", "Stop"])
        self.assertEqual(sent[-1], "SetAVTransportURI")
        self.assertTrue(10 <= sent.count("GetTransportInfo") <= 13, sent)

        # A Stop that fails ends it with the first refusal.
        self.fake.clear()
        path = "/nostop"
        self.fake.actions[(path, "SetAVTransportURI")] = (500, 0, locked)
        self.fake.actions[(path, "Stop")] = (500, 0)
        status, _, reply = self.cast({"controlUrl": self.fake.url(path), "url": "http://m/v"})
        self.assertEqual((status, reply.decode()), (502, "SetAVTransportURI %s 500 Internal "
                                                         "Server Error (UPnP error 705: "
                                                         "Transport is locked)" % ARROW))
        self.assertEqual(self.sent_actions(), ["SetAVTransportURI", "Stop"])

    def test_status(self):
        path = "/st"
        control = self.fake.url(path)
        position = [("Track", "1"), ("TrackDuration", "1:23:45.500"),
                    ("TrackMetaData", "&lt;DIDL-Lite/&gt;"), ("TrackURI", "http://m/v?a=1&amp;b"),
                    ("RelTime", "0:00:07"), ("AbsTime", "NOT_IMPLEMENTED"),
                    ("RelCount", "2147483647"), ("AbsCount", "2147483647")]
        self.fake.actions[(path, "GetTransportInfo")] = (200, 0, transport_info("PLAYING"))
        self.fake.actions[(path, "GetPositionInfo")] = (200, 0, action_answer("GetPositionInfo",
                                                                              position))
        status, headers, body = self.sidecar.json("/status", json.dumps({"controlUrl": control}))
        self.assertEqual((status, body), (200, b'{"duration":5025,"position":7,"state":"PLAYING",'
                                               b'"uri":"http://m/v?a=1&b"}'))
        self.assertEqual(headers["content-type"], "application/json")
        info, where = self.fake.taken()
        self.assertEqual(info.body, envelope(GET_TRANSPORT_INFO))
        self.assertEqual(where.body, envelope(
            '<u:GetPositionInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
            "<InstanceID>0</InstanceID></u:GetPositionInfo>"))
        self.assertEqual(where.header("SOAPAction"),
                         '"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo"')

        nulls = '{"duration":null,"position":null,"state":"%s","uri":null}'
        cases = [
            ([("TrackDuration", "NOT_IMPLEMENTED"), ("RelTime", ""), ("TrackURI", "")],
             "STOPPED", 200, nulls % "STOPPED"),
            ([("TrackDuration", "1:60:00"), ("RelTime", "-0:00:01"),
              ("TrackURI", "NOT_IMPLEMENTED")], "NO_MEDIA_PRESENT", 200,
             nulls % "NO_MEDIA_PRESENT"),
            ([("TrackDuration", "0:00:10.1/3"), ("RelTime", " 12:00:00 ")], "PAUSED_PLAYBACK",
             200, '{"duration":10,"position":43200,"state":"PAUSED_PLAYBACK","uri":null}'),
            ([], "PLAYING", 500, "GetPositionInfo %s 500 Internal Server Error (UPnP error "
                                 "701)" % ARROW),
        ]
        for values, state, status_, text in cases:
            with self.subTest(values=values):
                self.fake.actions[(path, "GetTransportInfo")] = (200, 0, transport_info(state))
                self.fake.actions[(path, "GetPositionInfo")] = (
                    status_, 0, action_answer("GetPositionInfo", values) if status_ == 200
                    else fault(701))
                got, _, reply = self.sidecar.json("/status", json.dumps([control]))
                self.assertEqual((got, reply.decode()), (200 if status_ == 200 else 502, text))

    def test_pause_resume_seek(self):
        path = "/ctl"
        control = self.fake.url(path)
        av = 'xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"'
        seek = ("<u:Seek %s><InstanceID>0</InstanceID><Unit>%s</Unit><Target>%s</Target>"
                "</u:Seek>")
        cases = [
            ("/pause", {"controlUrl": control}, {},
             [("Pause", "<u:Pause %s><InstanceID>0</InstanceID></u:Pause>" % av)]),
            ("/resume", {"controlUrl": control}, {}, [("Play", PLAY)]),
            ("/seek", {"controlUrl": control, "position": 3725.9}, {},
             [("Seek", seek % (av, "REL_TIME", "1:02:05"))]),
            ("/seek", [control, 0], {"Seek": lambda rec: (500, 0, fault(710)) if b"REL_TIME"
                                     in rec.body else (200, 0)},
             [("Seek", seek % (av, "REL_TIME", "0:00:00")),
              ("Seek", seek % (av, "ABS_TIME", "0:00:00"))]),
        ]
        for route, body, actions, sent in cases:
            with self.subTest(route=route, body=body):
                self.fake.clear()
                self.fake.actions.clear()
                for action, answer_ in actions.items():
                    self.fake.actions[(path, action)] = answer_
                status, _, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual((status, reply), (200, b'{"ok":true}'))
                got = [(r.header("SOAPAction").strip('"').rpartition("#")[2], r.body)
                       for r in self.fake.taken()]
                self.assertEqual(got, [(a, envelope(b)) for a, b in sent])
        # Refusals: the action and the renderer's reason; 710 alone leads to ABS_TIME.
        cases = [
            ("/seek", {"Seek": (500, 0, fault(711, "Illegal seek target"))},
             {"controlUrl": control, "position": 9e6},
             "Seek %s 500 Internal Server Error (UPnP error 711: Illegal seek target)" % ARROW, 1),
            ("/seek", {"Seek": (500, 0, fault(710))}, {"controlUrl": control, "position": 1},
             "Seek %s 500 Internal Server Error (UPnP error 710)" % ARROW, 2),
            ("/pause", {"Pause": (500, 0, fault(701))}, {"controlUrl": control},
             "Pause %s 500 Internal Server Error (UPnP error 701)" % ARROW, 1),
        ]
        for route, actions, body, text, count in cases:
            with self.subTest(route=route, actions=actions):
                self.fake.clear()
                self.fake.actions.clear()
                self.fake.actions.update({(path, a): v for a, v in actions.items()})
                status, _, reply = self.sidecar.json(route, json.dumps(body))
                self.assertEqual((status, reply.decode()), (502, text))
                self.assertEqual(len(self.fake.taken()), count)

    def test_volume(self):
        path = "/rc"
        control = self.fake.url(path)
        rc = 'xmlns:u="urn:schemas-upnp-org:service:RenderingControl:1"'
        master = "<InstanceID>0</InstanceID><Channel>Master</Channel>"

        def reads(level, mute):
            self.fake.actions[(path, "GetVolume")] = (200, 0, action_answer(
                "GetVolume", [("CurrentVolume", level)], "RenderingControl"))
            self.fake.actions[(path, "GetMute")] = (200, 0, action_answer(
                "GetMute", [("CurrentMute", mute)], "RenderingControl"))

        get = [("GetVolume", "<u:GetVolume %s>%s</u:GetVolume>" % (rc, master)),
               ("GetMute", "<u:GetMute %s>%s</u:GetMute>" % (rc, master))]
        cases = [
            ({"renderingControlUrl": control, "level": 40, "muted": True}, ("40", "1"),
             [("SetVolume", "<u:SetVolume %s>%s<DesiredVolume>40</DesiredVolume></u:SetVolume>"
               % (rc, master)),
              ("SetMute", "<u:SetMute %s>%s<DesiredMute>1</DesiredMute></u:SetMute>"
               % (rc, master))] + get, b'{"level":40,"muted":true}'),
            ({"renderingControlUrl": control, "muted": False}, ("7", "false"),
             [("SetMute", "<u:SetMute %s>%s<DesiredMute>0</DesiredMute></u:SetMute>"
               % (rc, master))] + get, b'{"level":7,"muted":false}'),
            ([control], ("100", "0"), get, b'{"level":100,"muted":false}'),
            ({"renderingControlUrl": control, "level": None}, ("loud", ""), get,
             b'{"level":null,"muted":null}'),
        ]
        for body, (level, mute), sent, reply_ in cases:
            with self.subTest(body=body):
                self.fake.clear()
                reads(level, mute)
                status, _, reply = self.sidecar.json("/volume", json.dumps(body))
                self.assertEqual((status, reply), (200, reply_))
                got = [(r.header("SOAPAction"), r.body) for r in self.fake.taken()]
                self.assertEqual(got, [(
                    '"urn:schemas-upnp-org:service:RenderingControl:1#%s"' % a, envelope(b))
                    for a, b in sent])
        self.fake.clear()
        self.fake.actions[(path, "SetVolume")] = (500, 0, fault(501, "Action Failed"))
        status, _, reply = self.sidecar.json("/volume", json.dumps(
            {"renderingControlUrl": control, "level": 5, "muted": True}))
        self.assertEqual((status, reply.decode()), (
            502, "SetVolume %s 500 Internal Server Error (UPnP error 501: Action Failed)" % ARROW))
        self.assertEqual(len(self.fake.taken()), 1)

    def test_seven_second_answers(self):
        """Stop has 6 seconds, each cast action 8: a 7-second renderer fails one only."""
        self.fake.actions[("/slow", "Stop")] = (200, 7)
        self.fake.actions[("/slow", "SetAVTransportURI")] = (200, 7)
        results = {}

        def call(route, body):
            results[route] = self.sidecar.json(route, json.dumps(body), timeout=30)

        control = self.fake.url("/slow")
        threads = [threading.Thread(target=call, args=("/stop", {"controlUrl": control})),
                   threading.Thread(target=call,
                                    args=("/cast", {"controlUrl": control, "url": "u"}))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        status, _, reply = results["/stop"]
        self.assertEqual(status, 502)
        self.assertTrue(reply.decode().startswith("Stop request failed: "), reply)
        self.assertEqual(results["/cast"][0::2], (200, b'{"ok":true}'))


def wav_bytes(seconds=3):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 8000 * seconds)
    return out.getvalue()


CTL_ADDR, DEV_ADDR = "198.51.100.1", "198.51.100.2"
QUIET_ADDR, QUIET_PEER = "198.51.100.130", "198.51.100.131"


class Network:
    """Two namespaces joined by a veth pair: the controller's (with a silent second
    interface) and the devices' (a fake renderer's HTTP side and SSDP responder)."""

    def __init__(self):
        self.ctl = netns.Namespace("c")
        self.dev = netns.Namespace("v")
        try:
            self.ctl_if, self.dev_if = netns.veth_pair(self.ctl, CTL_ADDR, self.dev, DEV_ADDR,
                                                       prefix=25)
            self.quiet = netns.quiet_interface(self.ctl, QUIET_ADDR, QUIET_PEER, prefix=25)
            self.http = self.dev.run(lambda: FakeRenderer(DEV_ADDR))
            self.ssdp = self.dev.run(lambda: SsdpResponder(DEV_ADDR))
        except Exception:
            self.close()
            raise

    def close(self):
        for part in ("ssdp", "http"):
            if hasattr(self, part):
                getattr(self, part).close()
        for ns in ("ctl", "dev", "quiet"):
            if hasattr(self, ns):
                getattr(self, ns).delete()


def skip_without_namespaces():
    reason = netns.available()
    if reason:
        raise unittest.SkipTest("SSDP tests run only inside their own network namespaces: " +
                                reason)


class CapturedLogReading(unittest.TestCase):
    def test_reading_while_the_program_writes_loses_nothing(self):
        """The namespace cases read the controller's log while it writes: a reader that moved
        the shared offset let the next line overwrite the log's start."""
        lines = 20000
        log = CapturedLog()
        try:
            writer = subprocess.Popen(
                [sys.executable, "-c", "import os\nfor i in range(%d): "
                 "os.write(2, b'line %%05d\\n' %% i)" % lines], stderr=log)
            while writer.poll() is None:
                log.text()
            self.assertEqual(log.text(), "".join("line %05d\n" % i for i in range(lines)))
        finally:
            log.close()


class NamespaceCase(unittest.TestCase):
    """A controller in its own namespace, on a network of fake renderers, logging to a file."""

    @classmethod
    def setUpClass(cls):
        skip_without_namespaces()
        cls.net = Network()
        # With diagnostics on, so that a test can read what the controller skipped.
        cls.log = CapturedLog()
        try:
            cls.sidecar = NamespaceSidecar(cls.net.ctl, token=TOKEN, env={"LF_LOG": "1"},
                                           stderr=cls.log)
        except Exception:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.stop()
        cls.net.close()
        cls.log.close()

    def log_text(self):
        return self.log.text()


class Discovery(NamespaceCase):
    """/discover inside namespaces, against scripted search answers and descriptions."""

    def setUp(self):
        self.net.ssdp.script = lambda text: []
        self.net.http.pages.clear()

    def discover(self, token=TOKEN, body=b"", headers=None):
        hdrs = {"x-lf-token": token} if token is not None else {}
        hdrs.update(headers or {})
        return self.sidecar.request("POST", "/discover", body=body, headers=hdrs, timeout=60)

    def test_answers_and_descriptions(self):
        http = self.net.http
        base = "http://%s:%d" % (DEV_ADDR, http.port)
        av = b"urn:schemas-upnp-org:service:AVTransport:1"
        ok_service = service(b"/upnp/control/AVTransport1")
        pages = {
            "/abs.xml": description(ok_service),
            "/rel/desc.xml": description(service(b"AVTransport/ctrl"),
                                         b"<friendlyName>\n    Living Room\n  </friendlyName>"),
            "/noname.xml": description(service(("//%s:%d/sr" % (DEV_ADDR, http.port)).encode()),
                                       b""),
            "/xloc.xml": description(ok_service),
            "/doctype.xml": description(ok_service, prolog=b"<!DOCTYPE root>"),
            "/embedded.xml": (
                b'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
                b"<friendlyName>Outer</friendlyName><serviceList>" +
                service(b"/cd", b"urn:schemas-upnp-org:service:ContentDirectory:1") +
                b"</serviceList><deviceList><device><friendlyName>Inner</friendlyName>"
                b"<serviceList>" + service(b"/inner") +
                b"</serviceList></device></deviceList></device></root>"),
            "/first-no-ctl.xml": description(service(None) + service(b"/second")),
            "/caps.xml": description(service(b"/c", b"urn:schemas-upnp-org:service:AVTRANSPORT:1")),
            "/server.xml": description(service(b"/cd", b"urn:schemas-upnp-org:service:"
                                                       b"ContentDirectory:1")),
            "/two-first.xml": description(service(b"/t1")),
            "/two-second.xml": description(service(b"/t2")),
            "/notify.xml": description(service(b"http://192.0.2.9:1234/Ctl")),
            "/near.xml": description(service(b"/near")),
            "/far.xml": description(service(b"/far")),
            "/upper.xml": description(service(b"HTTP://Example.COM/up")),
        }
        for path, page in pages.items():
            http.pages[path] = (200, page)
        http.pages["/e404.xml"] = (404, description(
            service(b"/e404"), b'<d:friendlyName xmlns:d="urn:x">Prefixed</d:friendlyName>'))
        closed = "http://%s:%d/gone.xml" % (DEV_ADDR, free_port())
        padding = b"X-Pad: " + b"p" * 2100 + b"\r\n"
        script = [
            answer(base + "/abs.xml"),
            answer(base + "/rel/desc.xml", "location"),
            answer(base + "/noname.xml", "  LoCaTiOn "),
            answer(base + "/xloc.xml", "X-Location"),
            answer(base + "/e404.xml"),
            answer(base + "/doctype.xml"),
            answer(base + "/embedded.xml"),
            answer(base + "/first-no-ctl.xml"),
            answer(base + "/caps.xml"),
            answer(base + "/server.xml"),
            answer(base + "/two-first.xml", extra=b"LOCATION: " + (base + "/two-second.xml")
                   .encode() + b"\r\n"),
            ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
             "LOCATION: %s/notify.xml\r\nNTS: ssdp:alive\r\n\r\n" % base).encode(),
            answer(base + "/near.xml", extra=padding),
            b"HTTP/1.1 200 OK\r\n" + padding + b"LOCATION: " + (base + "/far.xml").encode(),
            answer(closed),
            answer(base + "/missing.xml"),
            answer(base + "/abs.xml?via=2"),
            answer(base + "/upper.xml"),
            b"HTTP/1.1 404 Not Found\r\nLOCATION: " + (base + "/abs.xml").encode() + b"\r\n",
        ]
        self.net.ssdp.script = lambda text: script
        status, headers, body = self.discover(body=b"{not json", headers={"content-type": "x/y"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        expected = [
            {"controlUrl": base + "/upnp/control/AVTransport1", "name": "Fake"},
            {"controlUrl": base + "/rel/AVTransport/ctrl", "name": "\n    Living Room\n  "},
            {"controlUrl": base + "/sr", "name": "DLNA device"},
            {"controlUrl": base + "/e404", "name": "Prefixed"},
            {"controlUrl": base + "/inner", "name": "Outer"},
            {"controlUrl": base + "/t1", "name": "Fake"},
            {"controlUrl": "http://192.0.2.9:1234/Ctl", "name": "Fake"},
            {"controlUrl": base + "/near", "name": "Fake"},
            {"controlUrl": base + "/upnp/control/AVTransport1", "name": "Fake"},
            {"controlUrl": "http://example.com/up", "name": "Fake"},
        ]
        self.assertEqual(json.loads(body), {"devices": expected})
        # Compact, with "controlUrl" before "name".
        self.assertEqual(body, json.dumps({"devices": expected}, separators=(",", ":"),
                                          ensure_ascii=False).encode())
        # Each dropped location is logged with its reason, without its query.
        skipped = {"/doctype.xml": "not a description: document type declaration refused",
                   "/first-no-ctl.xml": "its AVTransport service has no controlURL",
                   "/caps.xml": "no AVTransport service", "/server.xml": "no AVTransport service",
                   "/gone.xml": "not fetched: ", "/missing.xml": "not a description: "}
        wait_for(lambda: "/missing.xml skipped" in self.log_text())
        log = self.log_text()
        for path, why in skipped.items():
            self.assertRegex(log, r" describe http://%s:\d+%s skipped: %s" % (
                re.escape(DEV_ADDR), re.escape(path), re.escape(why)))
        self.assertNotIn("via=2", log)
        fetched = [r.path for r in http.taken() if r.method == "GET"]
        # Each distinct location once (several at a time, so in no fixed order); none of the
        # others.
        self.assertEqual(sorted(fetched), sorted(["/abs.xml", "/rel/desc.xml", "/noname.xml", "/e404.xml",
                                   "/doctype.xml", "/embedded.xml", "/first-no-ctl.xml",
                                   "/caps.xml", "/server.xml", "/two-first.xml", "/notify.xml",
                                   "/near.xml", "/missing.xml", "/abs.xml?via=2",
                                   "/upper.xml"]))
        for rec in http.taken():
            self.assertIsNone(rec.header("User-Agent"))
        # Both interfaces searched: six requests each, three targets twice; only the veth
        # ones reach the devices.
        searches = self.net.ssdp.taken()
        targets = [t.split("\r\nST: ")[1].split("\r\n")[0] for t, _ in searches]
        self.assertEqual(targets, [t for t in ("ssdp:all",
                                               "urn:schemas-upnp-org:device:MediaRenderer:1",
                                               "urn:schemas-upnp-org:service:AVTransport:1")
                                   for _ in (0, 1)])
        self.assertEqual({sender[0] for _, sender in searches}, {CTL_ADDR})
        self.assertEqual(searches[0][0], "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                         "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n")

    def test_silent_interface_beside_three_chatty_devices(self):
        """Devices answer in bursts of sixteen datagrams; the quiet interface must not make
        the search lose the later bursts."""
        http = self.net.http
        base = "http://%s:%d" % (DEV_ADDR, http.port)
        for k in range(3):
            http.pages["/dev%d.xml" % k] = (200, description(
                service(b"/ctl%d" % k), b"<friendlyName>Device %d</friendlyName>" % k))
        answered = []

        def script(text):
            if answered:
                return []
            answered.append(text)
            items = []
            for k in range(3):
                burst = [answer("%s/dev%d.xml" % (base, k), extra=b"X-N: %d\r\n" % i)
                         for i in range(16)]
                items.append((0.1, burst[0]))
                items.extend(burst[1:])
            return items

        self.net.ssdp.script = script
        status, _, body = self.discover()
        self.assertEqual(status, 200, body)
        self.assertEqual([d["name"] for d in json.loads(body)["devices"]],
                         ["Device 0", "Device 1", "Device 2"])

    def devices_described_after(self, delays):
        """Renderers D0, D1 ... whose descriptions are each answered after its delay; returns
        their search answers, in the same order."""
        http = self.net.http
        base = "http://%s:%d" % (DEV_ADDR, http.port)
        for k, delay in enumerate(delays):
            http.pages["/s%d.xml" % k] = (200, description(
                service(b"/c%d" % k), b"<friendlyName>D%d</friendlyName>" % k), delay)
        return [answer("%s/s%d.xml" % (base, k)) for k in range(len(delays))]

    def test_slow_descriptions_keep_their_place(self):
        """Descriptions are fetched side by side, yet the reply keeps the order of first
        answer: slow ones first, then more devices than are fetched at once."""
        delays = [1.5, 0, 1.0, 0, 0, 0, 0.5, 0]
        script = self.devices_described_after(delays)
        # The last device answers only in the search's final second.
        script[-1] = (3.0, script[-1])
        self.net.ssdp.script = lambda text: script if "ssdp:all" in text else []
        status, _, body = self.discover()
        self.assertEqual(status, 200, body)
        self.assertEqual([d["name"] for d in json.loads(body)["devices"]],
                         ["D%d" % k for k in range(len(delays))])

    def test_at_most_four_descriptions_at_once(self):
        """Eight devices answer at once with slow descriptions: four are fetched at a time,
        and the reply still keeps the order of first answer, not of the descriptions' ends."""
        http = self.net.http
        delays = [1.0, 0.4, 0.8, 0.2, 0.6, 0.3, 0.9, 0.5]
        script = self.devices_described_after(delays)
        self.net.ssdp.script = lambda text: script if "ssdp:all" in text else []
        http.clear()
        status, _, body = self.discover()
        self.assertEqual(status, 200, body)
        self.assertEqual([d["name"] for d in json.loads(body)["devices"]],
                         ["D%d" % k for k in range(len(delays))])
        self.assertEqual(sorted(r.path for r in http.taken()),
                         ["/s%d.xml" % k for k in range(len(delays))])
        self.assertEqual(http.most_at_once(), 4)

    def test_refused_token_sends_no_datagram(self):
        before = len(self.net.ssdp.taken())
        for token in ("wrong", None, "", TOKEN.upper()):
            status, headers, body = self.discover(token=token)
            self.assertEqual((status, body), (401, b"bad token"))
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        time.sleep(0.5)  # a search would have sent its first datagrams at once
        self.assertEqual(len(self.net.ssdp.taken()), before)



CTL2_ADDR, DEV2_ADDR = "203.0.113.1", "203.0.113.2"


class DetailsDiscovery(NamespaceCase):
    """/discover {"details": true}: devices answering on two interfaces of ours."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            netns.veth_pair(cls.net.ctl, CTL2_ADDR, cls.net.dev, DEV2_ADDR,
                            multicast_route=False)
            # One responder per interface of the devices' side, each hearing its own.
            cls.ssdp2 = cls.net.dev.run(lambda: SsdpResponder(
                DEV2_ADDR, accept=lambda sender: sender[0] == CTL2_ADDR))
            cls.net.ssdp.accept = lambda sender: sender[0] == CTL_ADDR
        except Exception:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ssdp2.close()
        super().tearDownClass()

    def test_one_device_per_udn_with_its_local_address(self):
        http = self.net.http
        base = "http://%s:%d" % (DEV_ADDR, http.port)
        icons = (b"<iconList>"
                 b"<icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
                 b"<url>/i48.png</url></icon>"
                 b"<icon><mimetype>image/bmp</mimetype><width>512</width><height>512</height>"
                 b"<url>/big.bmp</url></icon>"
                 b"<icon><mimetype>image/jpeg</mimetype><width>120</width><height>120</height>"
                 b"<url>http://192.0.2.5/i120.jpg</url></icon>"
                 b"<icon><mimetype> IMAGE/PNG </mimetype><width>120</width><height>120</height>"
                 b"<url>/same-size-later.png</url></icon>"
                 # Larger, but nothing a host should load: passed over.
                 b"<icon><mimetype>image/png</mimetype><width>1024</width><height>1024</height>"
                 b"<url>file:///etc/passwd</url></icon>"
                 b"<icon><mimetype>image/jpeg</mimetype><width>900</width><height>900</height>"
                 b"<url>javascript:alert(1)</url></icon>"
                 b"</iconList>")
        rc = service(b"/rc", b"urn:schemas-upnp-org:service:RenderingControl:1")
        tv = (b"<friendlyName>TV</friendlyName><UDN> uuid:tv-1 </UDN>"
              b"<manufacturer>Maker</manufacturer><modelName>Model 7</modelName>" + icons)
        http.pages["/tv-a.xml"] = (200, description(service(b"/av-a") + rc, tv))
        http.pages["/tv-b.xml"] = (200, description(service(b"/av-b") + rc, tv))
        # No UDN, no RenderingControl, no icon: one per location, members null.
        http.pages["/box.xml"] = (200, description(service(b"/box"),
                                                   b"<friendlyName>Box</friendlyName>"))
        # The TV answers the second interface first; the box answers both, later (each
        # responder waits before each of its answers in turn: the box at 1.6 s and 1.0 s).
        self.net.ssdp.script = lambda text: [(0.4, answer(base + "/tv-a.xml")),
                                             (1.2, answer(base + "/box.xml?via=1"))]
        self.ssdp2.script = lambda text: [answer(base + "/tv-b.xml"),
                                          (1.0, answer(base + "/box.xml?via=2"))]
        status, _, body = self.sidecar.request(
            "POST", "/discover", body=b'{"details":true}',
            headers={"x-lf-token": TOKEN, "content-type": "application/json"}, timeout=60)
        self.assertEqual(status, 200, body)
        tv_b = {"controlUrl": base + "/av-b", "iconUrl": "http://192.0.2.5/i120.jpg",
                "localAddress": CTL2_ADDR, "manufacturer": "Maker", "model": "Model 7",
                "name": "TV", "renderingControlUrl": base + "/rc", "udn": "uuid:tv-1"}
        box = {"controlUrl": base + "/box", "iconUrl": None, "manufacturer": None,
               "model": None, "name": "Box", "renderingControlUrl": None, "udn": None}
        devices = json.loads(body)["devices"]
        # When each was heard, in seconds since 1970.
        for device in devices:
            self.assertLessEqual(abs(device.pop("lastSeen") - time.time()), 30)
        self.assertEqual({"devices": devices}, {"devices": [
            tv_b, dict(box, localAddress=CTL2_ADDR), dict(box, localAddress=CTL_ADDR)]})
        self.assertTrue(body.startswith(b'{"devices":[{"controlUrl":'), body)
        # Without a body, or with one that asks for nothing, the list is as it always was.
        for extra, headers in ((b"", {}), (b'{"details":false}', {"content-type": "application/json"}),
                               (b'{"details":true}', {"content-type": "text/plain"})):
            with self.subTest(body=extra, headers=headers):
                headers["x-lf-token"] = TOKEN
                status, _, body = self.sidecar.request("POST", "/discover", body=extra,
                                                       headers=headers, timeout=60)
                self.assertEqual((status, json.loads(body)), (200, {"devices": [
                    {"controlUrl": base + "/av-b", "name": "TV"},
                    {"controlUrl": base + "/av-a", "name": "TV"},
                    {"controlUrl": base + "/box", "name": "Box"},
                    {"controlUrl": base + "/box", "name": "Box"}]}))
        # A details member that is not a boolean is refused, before any search.
        before = len(self.ssdp2.taken())
        status, _, body = self.sidecar.request(
            "POST", "/discover", body=b'{"details":"yes"}',
            headers={"x-lf-token": TOKEN, "content-type": "application/json"})
        self.assertEqual(status, 422)
        self.assertTrue(body.startswith(b"Failed to deserialize the JSON body into the target "
                                        b"type: details: invalid type"), body)
        self.assertEqual(len(self.ssdp2.taken()), before)


def metadata_of(rec):
    """The DIDL-Lite document a SetAVTransportURI carries, unescaped once ("" when empty)."""
    text = rec.body.decode()
    start = text.index("<CurrentURIMetaData>") + len("<CurrentURIMetaData>")
    return html.unescape(text[start:text.index("</CurrentURIMetaData>")])


def described_as(rec):
    """(class, protocolInfo) of a SetAVTransportURI's metadata, or None when it has none."""
    didl = metadata_of(rec)
    if not didl:
        return None
    return (re.search(r"<upnp:class>([^<]*)</upnp:class>", didl).group(1),
            re.search(r'protocolInfo="([^"]*)"', didl).group(1))


def refuse_type(n):
    return (500, 0, fault(714, "Illegal MIME-type #%d" % n))


def accepts_type(media_type):
    """A set that checks the type: 714 for anything but `media_type` in the protocolInfo."""
    def answer_(rec):
        described = described_as(rec)
        if described and described[1].split(":")[2] == media_type:
            return (200, 0)
        return refuse_type(0)
    return answer_


def accepts_empty_metadata(rec):
    """Some sets play only what comes without metadata."""
    return (200, 0) if metadata_of(rec) == "" else refuse_type(0)


def refuses_every_form():
    count = [0]

    def answer_(rec):
        count[0] += 1
        return refuse_type(count[0])
    return answer_


MP4 = ("object.item.videoItem", "http-get:*:video/mp4:*")
STREAMING = ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"


class CastToCheckingRenderers(NamespaceCase):
    """/cast to renderers on the namespace's network that check what they are told the media
    is, with the media served beside them."""

    def setUp(self):
        self.fake = self.net.http
        self.fake.clear()
        self.fake.actions.clear()
        self.fake.pages.clear()
        self.fake.head_refused.clear()

    def cast(self, control_path, media, title="T"):
        body = {"controlUrl": self.fake.url(control_path) + "?sid=secret", "url": media,
                "title": title}
        status, _, reply = self.sidecar.json("/cast", json.dumps(body))
        return status, reply.decode()

    def taken(self):
        """What the renderer's side saw: (method, path or action, what SetAVTransportURI said)."""
        out = []
        for rec in self.fake.taken():
            if rec.method == "POST":
                action = rec.header("SOAPAction").strip('"').rpartition("#")[2]
                out.append((action, described_as(rec) if action == "SetAVTransportURI" else ""))
            else:
                out.append((rec.method, rec.path))
        return out

    def test_a_renderer_that_takes_the_first_form_sees_it_alone(self):
        self.fake.pages["/media/film.mkv"] = (200, b"x", 0, "video/x-matroska")
        status, text = self.cast("/plain", self.fake.url("/media/film.mkv"))
        self.assertEqual((status, text), (200, '{"ok":true}'))
        self.assertEqual(self.taken(), [("SetAVTransportURI", MP4), ("Play", "")])

    def test_the_medias_own_type_after_714(self):
        served = "video/x-matroska"
        cases = [
            # (path, served type, HEAD refused, type the renderer takes, media requests)
            ("/film.mkv", served, None, served, [("HEAD", "/film.mkv")]),
            ("/clip", "video/webm", 405, "video/webm",
             [("HEAD", "/clip"), ("GET", "/clip")]),
            ("/song.MP3", "application/octet-stream", None, "audio/mpeg", [("HEAD", "/song.MP3")]),
            ("/gone/pic.png", None, None, "image/png",
             [("HEAD", "/gone/pic.png"), ("GET", "/gone/pic.png")]),
        ]
        classes = {"video": "object.item.videoItem", "audio": "object.item.audioItem.musicTrack",
                   "image": "object.item.imageItem.photo"}
        for path, content_type, head_refused, taken, media_requests in cases:
            with self.subTest(path=path):
                self.setUp()
                if content_type:
                    self.fake.pages[path] = (200, b"media bytes", 0, content_type)
                if head_refused:
                    self.fake.head_refused[path] = head_refused
                self.fake.actions[("/checks", "SetAVTransportURI")] = accepts_type(taken)
                status, text = self.cast("/checks", self.fake.url(path) + "?token=t&x=1")
                self.assertEqual((status, text), (200, '{"ok":true}'))
                flags = STREAMING.replace("0170", "00D0") if taken.startswith("image/") else \
                    STREAMING
                own = (classes[taken.split("/")[0]], "http-get:*:%s%s" % (taken, flags))
                # The media is asked for with its query: it may hold the server's key.
                media_requests = [(m, p + "?token=t&x=1") for m, p in media_requests]
                self.assertEqual(self.taken(), [("SetAVTransportURI", MP4)] + media_requests +
                                 [("SetAVTransportURI", own), ("Play", "")])
                gets = [r for r in self.fake.taken() if r.method == "GET"]
                for rec in gets:  # where HEAD was refused: the first byte only
                    self.assertEqual(rec.header("Range"), "bytes=0-0")
        log = self.log_text()
        self.assertRegex(log, r" cast http://%s:\d+/checks took SetAVTransportURI after UPnP "
                              r"error 714, with the media's own type video/x-matroska\n" %
                         re.escape(DEV_ADDR))
        self.assertNotIn("secret", log)
        self.assertNotIn("token=", log)

    def test_empty_metadata_when_the_own_type_is_refused_too(self):
        self.fake.pages["/a.mkv"] = (200, b"x", 0, "video/x-matroska")
        self.fake.actions[("/bare", "SetAVTransportURI")] = accepts_empty_metadata
        status, text = self.cast("/bare", self.fake.url("/a.mkv"))
        self.assertEqual((status, text), (200, '{"ok":true}'))
        own = ("object.item.videoItem", "http-get:*:video/x-matroska" + STREAMING)
        self.assertEqual(self.taken(), [("SetAVTransportURI", MP4), ("HEAD", "/a.mkv"),
                                        ("SetAVTransportURI", own),
                                        ("SetAVTransportURI", None), ("Play", "")])
        # Media whose type cannot be told goes straight from the first form to the bare one.
        self.setUp()
        self.fake.actions[("/bare", "SetAVTransportURI")] = accepts_empty_metadata
        status, text = self.cast("/bare", self.fake.url("/download"))
        self.assertEqual((status, text), (200, '{"ok":true}'))
        self.assertEqual(self.taken(), [("SetAVTransportURI", MP4), ("HEAD", "/download"),
                                        ("GET", "/download"), ("SetAVTransportURI", None),
                                        ("Play", "")])
        self.assertRegex(self.log_text(), r" cast http://%s:\d+/bare took SetAVTransportURI "
                                          r"after UPnP error 714, with empty metadata\n" %
                         re.escape(DEV_ADDR))

    def test_every_form_refused_gives_the_first_refusal(self):
        self.fake.pages["/a.mkv"] = (200, b"x", 0, "video/x-matroska")
        self.fake.actions[("/never", "SetAVTransportURI")] = refuses_every_form()
        status, text = self.cast("/never", self.fake.url("/a.mkv"))
        self.assertEqual((status, text), (
            502, "SetAVTransportURI %s 500 Internal Server Error (UPnP error 714: "
                 "Illegal MIME-type #1)" % ARROW))
        own = ("object.item.videoItem", "http-get:*:video/x-matroska" + STREAMING)
        self.assertEqual(self.taken(), [("SetAVTransportURI", MP4), ("HEAD", "/a.mkv"),
                                        ("SetAVTransportURI", own), ("SetAVTransportURI", None)])

    def test_other_refusals_are_not_retried(self):
        cases = [(500, fault(716, "Resource not found")), (500, fault(702)), (400, b""),
                 (415, fault(714))]  # a 714 in an answer that is no fault of SOAP's still counts
        for status_, body in cases:
            with self.subTest(status=status_, body=body[-60:]):
                self.setUp()
                self.fake.pages["/a.mkv"] = (200, b"x", 0, "video/x-matroska")
                self.fake.actions[("/other", "SetAVTransportURI")] = (status_, 0, body)
                status, text = self.cast("/other", self.fake.url("/a.mkv"))
                self.assertEqual(status, 502)
                self.assertTrue(text.startswith("SetAVTransportURI %s %d" % (ARROW, status_)))
                sent = self.taken()
                if "714" in text:
                    self.assertEqual(len(sent), 4, sent)
                else:
                    self.assertEqual(sent, [("SetAVTransportURI", MP4)])

    def test_new_steps_are_logged(self):
        calls = []

        def locked_once(rec):
            calls.append(rec)
            return (500, 0, fault(705)) if len(calls) == 1 else (200, 0)

        self.fake.actions[("/busy", "SetAVTransportURI")] = locked_once
        self.fake.actions[("/busy", "GetTransportInfo")] = (200, 0, transport_info("STOPPED"))
        self.fake.actions[("/busy", "Seek")] = (
            lambda rec: (500, 0, fault(710)) if b"REL_TIME" in rec.body else (200, 0))
        self.assertEqual(self.cast("/busy", "http://192.0.2.1/v.mp4"), (200, '{"ok":true}'))
        control = self.fake.url("/busy") + "?sid=secret"
        status, _, _ = self.sidecar.json("/seek", json.dumps({"controlUrl": control,
                                                              "position": 1}))
        self.assertEqual(status, 200)
        wait_for(lambda: "seeking by ABS_TIME" in self.log_text())
        log = self.log_text()
        prefix = r" %%s http://%s:\d+/busy " % re.escape(DEV_ADDR)
        self.assertRegex(log, prefix % "cast" + "stopped after UPnP error 705 on "
                         "SetAVTransportURI, sending it again\n")
        self.assertRegex(log, prefix % "seek" + "refused REL_TIME with UPnP error 710, seeking "
                         "by ABS_TIME\n")
        self.assertNotIn("secret", log)

    def test_media_on_loopback_to_a_renderer_elsewhere(self):
        cases = [("http://127.0.0.1:8000/a.mkv", "127.0.0.1", "loopback"),
                 ("http://localhost/a.mp4?k=1", "localhost", "loopback"),
                 ("http://[::1]/a", "[::1]", "loopback"),
                 ("http://0.0.0.0:9/a", "0.0.0.0", "unspecified")]
        for media, host, kind in cases:
            with self.subTest(media=media):
                status, text = self.cast("/c", media)
                self.assertEqual(status, 422)
                self.assertIn("the media URL's host %s is " % host, text)
                self.assertIn(kind, text)
                self.assertIn("the renderer at %s" % DEV_ADDR, text)
        self.assertEqual(self.fake.taken(), [])


class LoopbackOnlyHost(unittest.TestCase):
    def test_only_loopback_searches_from_the_wildcard_address(self):
        skip_without_namespaces()
        with netns.Namespace("l") as ns:
            with NamespaceSidecar(ns, token=TOKEN) as sidecar:
                status, _, body = sidecar.request("POST", "/discover",
                                                  headers={"x-lf-token": TOKEN}, timeout=60)
        self.assertEqual((status, body), (200, b'{"devices":[]}'))


class RealRenderer(unittest.TestCase):
    """Debian's gmediarender as the renderer and minidlna (a media server without
    AVTransport) beside it, in the devices' namespace."""

    @classmethod
    def setUpClass(cls):
        skip_without_namespaces()
        missing = [p for p in ("gmediarender", "minidlnad") if not shutil.which(p)]
        if missing:
            raise unittest.SkipTest("not installed: %s (scripts/install-deps test)" %
                                    ", ".join(missing))
        cls.tmp = tempfile.mkdtemp(prefix="lf-cast-")
        cls.procs = []
        cls.net = Network()
        try:
            cls.start_devices()
            cls.sidecar = NamespaceSidecar(cls.net.ctl, token=TOKEN)
        except Exception:
            cls.cleanup()
            raise

    @classmethod
    def start_devices(cls):
        dev = cls.net.dev
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        cls.renderer_name = "Lumenfold Test Renderer %d" % os.getpid()
        cls.procs.append(dev.popen(
            ["gmediarender", "-I", cls.net.dev_if, "-f", cls.renderer_name,
             "-u", str(uuid.uuid4()), "--gstout-audiopipe", "fakesink sync=true",
             "--gstout-videopipe", "fakesink sync=true"], **quiet))
        media = os.path.join(cls.tmp, "media")
        os.makedirs(media)
        for d in ("db", "log"):
            os.makedirs(os.path.join(cls.tmp, d))
        with open(os.path.join(media, "tone.wav"), "wb") as f:
            f.write(wav_bytes(1))
        conf = os.path.join(cls.tmp, "minidlna.conf")
        with open(conf, "w") as f:
            f.write("network_interface=%s\nport=8200\nmedia_dir=A,%s\ndb_dir=%s/db\n"
                    "log_dir=%s/log\nfriendly_name=Lumenfold Test Library\ninotify=no\n"
                    % (cls.net.dev_if, media, cls.tmp, cls.tmp))
        cls.procs.append(dev.popen(["minidlnad", "-f", conf, "-P",
                                    os.path.join(cls.tmp, "minidlna.pid"), "-d"], **quiet))
        cls.net.http.pages["/media/tone.wav"] = (200, wav_bytes(3))
        cls.net.http.pages["/media/long.wav"] = (200, wav_bytes(20), 0, "audio/wav")
        # minidlna is up once its description answers.
        if not wait_for(lambda: dev.run(lambda: http_ok(DEV_ADDR, 8200, "/rootDesc.xml")), 15):
            raise RuntimeError("minidlna did not start")

    @classmethod
    def cleanup(cls):
        for p in cls.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except Exception:
                    p.kill()
                    p.wait()
        cls.net.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.stop()
        cls.cleanup()

    def discover_details(self):
        devices = []
        for _ in range(3):  # the renderer may need a moment before it answers searches
            status, _, body = self.sidecar.request(
                "POST", "/discover", body=b'{"details":true}',
                headers={"x-lf-token": TOKEN, "content-type": "application/json"}, timeout=60)
            self.assertEqual(status, 200, body)
            devices = json.loads(body)["devices"]
            if devices:
                break
        self.assertEqual(len(devices), 1, devices)
        return devices[0]

    def call(self, route, body):
        status, _, reply = self.sidecar.json(route, json.dumps(body))
        self.assertEqual(status, 200, reply)
        return json.loads(reply)

    def test_follow_and_steer_what_plays(self):
        device = self.discover_details()
        self.assertEqual((device["name"], device["localAddress"]), (self.renderer_name, CTL_ADDR))
        self.assertTrue(device["udn"].startswith("uuid:"), device)
        self.assertTrue(device["renderingControlUrl"].startswith("http://%s:" % DEV_ADDR))
        control = {"controlUrl": device["controlUrl"]}
        statuses = []

        def status_until(wanted, seconds=10):
            def check():
                statuses.append(self.call("/status", control))
                if wanted(statuses[-1]):
                    return True
                time.sleep(0.25)  # as a host polls, a few times a second
                return False
            ok = wait_for(check, seconds)
            self.assertTrue(ok, statuses[-3:])
            return statuses[-1]

        self.call("/cast", dict(control, url=self.net.http.url("/media/long.wav"),
                                title="Long tone", mimeType="audio/wav", durationSeconds=20))
        first = status_until(lambda s: s["state"] == "PLAYING" and s["position"] is not None)
        later = status_until(lambda s: (s["position"] or 0) >= first["position"] + 2)
        self.assertEqual(later["uri"], self.net.http.url("/media/long.wav"))

        self.call("/pause", control)
        paused = status_until(lambda s: s["state"] == "PAUSED_PLAYBACK")
        self.call("/resume", control)
        status_until(lambda s: s["state"] == "PLAYING")
        self.call("/seek", dict(control, position=15))
        status_until(lambda s: (s["position"] or 0) >= 15)
        self.assertLess(paused["position"], 15)

        volume = {"renderingControlUrl": device["renderingControlUrl"]}
        self.assertEqual(self.call("/volume", dict(volume, level=30, muted=True)),
                         {"level": 30, "muted": True})
        self.assertEqual(self.call("/volume", dict(volume, muted=False)),
                         {"level": 30, "muted": False})

        self.call("/stop", control)
        status_until(lambda s: s["state"] == "STOPPED")
        # The session's replies, for whoever wants to read them (make test keeps quiet).
        if os.environ.get("LF_CAST_SESSION_LOG"):
            with open(os.environ["LF_CAST_SESSION_LOG"], "w") as f:
                f.write("\n".join(json.dumps(s, separators=(",", ":")) for s in statuses))

    def test_discover_cast_stop(self):
        # minidlna does answer searches, so leaving it out below is the description's doing.
        locations = self.net.ctl.run(lambda: search_locations(CTL_ADDR, 2.5))
        self.assertTrue(any(":8200/" in loc for loc in locations), locations)
        devices = []
        # The renderer may need a moment before it answers searches.
        for _ in range(3):
            status, _, body = self.sidecar.request("POST", "/discover",
                                                   headers={"x-lf-token": TOKEN}, timeout=60)
            self.assertEqual(status, 200, body)
            devices = json.loads(body)["devices"]
            if devices:
                break
        self.assertEqual([d["name"] for d in devices], [self.renderer_name])
        control = devices[0]["controlUrl"]
        self.assertTrue(control.startswith("http://%s:" % DEV_ADDR), control)

        media = self.net.http.url("/media/tone.wav")
        # A control character in a feed's title: the renderer answers 400 to a request that
        # carries it raw.
        status, _, body = self.sidecar.json("/cast", json.dumps(
            {"controlUrl": control, "url": media, "title": "Tone & test\u0001"}))
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        fetched = wait_for(lambda: any(r.path == "/media/tone.wav" and r.method == "GET"
                                       for r in self.net.http.taken()), 15)
        self.assertTrue(fetched, "the renderer never fetched the media")

        status, _, body = self.sidecar.json("/stop", json.dumps({"controlUrl": control}))
        self.assertEqual((status, body), (200, b'{"ok":true}'))


def search_locations(interface_addr, seconds):
    """The LOCATION values answering one ssdp:all search sent from `interface_addr`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP) as s:
        s.bind((interface_addr, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_addr))
        s.sendto(b'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"'
                 b"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n", ("239.255.255.250", 1900))
        found = set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(2048)
            except socket.timeout:
                break
            for line in data.decode("latin-1").split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "location":
                    found.add(value.strip())
        return found


def http_ok(host, port, path):
    try:
        with socket.create_connection((host, port), timeout=1) as s:
            s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
            return s.recv(64).startswith(b"HTTP/1.")
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
