"""The file-watch and TCP services of a started woxdaemon, over a real
WebSocket: a watched directory reports a new file and its removal, and a
port opened by accept carries bytes both ways between a plain TCP peer and
the client's streams."""

import asyncio
import base64
import json
import os
import socket
import sys
import tempfile
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websocket_e2e as base  # noqa: E402

DEADLINE = base.DEADLINE


class Client:
    """Sends calls and stream messages; keeps messages nobody asked for yet."""

    def __init__(self, ws):
        self.ws = ws
        self.kept = []
        self.calls = 0

    async def send(self, payload):
        await self.ws.send(json.dumps({"type": "envelope", "destination": base.INSTANCE, "origin": "client",
                                       "payload": json.dumps(payload)}))

    async def expect(self, types, ident):
        def matches(m):
            return m["type"] in types and m.get("requestId", m.get("streamId")) == ident
        for m in self.kept:
            if matches(m):
                self.kept.remove(m)
                return m
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), DEADLINE))
            m = json.loads(message["payload"])
            if matches(m):
                return m
            self.kept.append(m)

    async def call(self, service, method, args):
        self.calls += 1
        request_id = f"call{self.calls}"
        await self.send({"type": "call", "requestId": request_id, "service": service, "method": method,
                         "args": args})
        return await self.expect(("call_result", "call_failure"), request_id)

    async def grant(self, stream, count):
        await self.send({"type": "stream_next", "streamId": stream, "count": count})

    async def item(self, stream):
        """The stream's next item, or None when it closed."""
        m = await self.expect(("stream_data", "stream_closed"), stream)
        return m["data"] if m["type"] == "stream_data" else None

    async def put(self, stream, data):
        await self.send({"type": "stream_data", "streamId": stream,
                         "data": base64.b64encode(data).decode()})

    async def close(self, stream):
        await self.send({"type": "stream_closed", "streamId": stream})


def wire(path):
    return {"root": {"type": "/"}, "components": [c for c in path.split("/") if c]}


class WatchTcpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.daemon = base.Daemon()

    def tearDown(self):
        self.daemon.kill()
        self.scratch.cleanup()

    def run_client(self, body):
        async def run():
            async with websockets.connect(self.daemon.url(), compression=None) as ws:
                return await body(Client(ws))
        return asyncio.run(run())

    def test_watch_reports_a_new_file_and_its_removal(self):
        watched = os.path.realpath(self.scratch.name)
        made = os.path.join(watched, "made.txt")

        async def body(client):
            answer = await client.call("orchard.api.WatchApi", "watch", {"path": wire(watched), "stream": "events"})
            self.assertEqual(answer["type"], "call_result", answer)
            self.assertEqual(answer["result"], {})
            await client.grant("events", 100)
            with open(os.path.join(watched, "orchard.json.log"), "w") as f:
                f.write("never reported")
            with open(made, "w") as f:
                f.write("x")
            events = []
            while {"type": "Dirty", "path": wire(made)} not in events:
                events.append(await client.item("events"))
            os.remove(made)
            while {"type": "Deleted", "path": wire(made)} not in events:
                events.append(await client.item("events"))
            self.assertNotIn("orchard.json.log", json.dumps(events))
        self.run_client(body)

    def test_accepted_connection_round_trip(self):
        async def body(client):
            answer = await client.call("orchard.api.TCPSocketApi", "accept", {"connections": "conns"})
            self.assertEqual(answer["type"], "call_result", answer)
            port = answer["result"]
            self.assertTrue(1 <= port <= 65535, port)
            await client.grant("conns", 10)
            peer = await asyncio.to_thread(socket.create_connection, ("127.0.0.1", port), DEADLINE)
            peer.settimeout(DEADLINE)
            try:
                handed = await client.item("conns")
                receiver, sender = handed["receiver"], handed["sender"]
                await client.grant(receiver, 100)

                peer.sendall(b"from the peer")
                received = b""
                while len(received) < 13:
                    received += base64.b64decode(await client.item(receiver))
                self.assertEqual(received, b"from the peer")

                await client.put(sender, b"from the client")
                got = b""
                while len(got) < 15:
                    got += await asyncio.to_thread(peer.recv, 64)
                self.assertEqual(got, b"from the client")

                # Each side finishing its sending is seen by the other.
                peer.shutdown(socket.SHUT_WR)
                self.assertIsNone(await client.item(receiver))
                await client.close(sender)
                self.assertEqual(await asyncio.to_thread(peer.recv, 64), b"")
            finally:
                peer.close()
        self.run_client(body)

    def test_connect_to_a_closed_port_is_refused(self):
        port = base.free_port()

        async def body(client):
            answer = await client.call("orchard.api.TCPSocketApi", "connect",
                                       {"port": port, "input": "in", "output": "out"})
            self.assertEqual(answer["type"], "call_failure", answer)
            self.assertEqual(answer["error"], {"requestError": "Connection refused (os error 111)"})
        self.run_client(body)


if __name__ == "__main__":
    unittest.main()
