"""A real WebSocket client against a started woxdaemon: calls are answered
on the connection they came from, two clients do not share calls, a
cross-site Origin is refused, and the end of standard input stops it."""

import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

DAEMON = sys.argv.pop(1) if len(sys.argv) > 1 else None
INSTANCE = "e2einstance"
DEADLINE = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    end = time.monotonic() + DEADLINE
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


def call_envelope(origin, request_id, service):
    call = {"type": "call", "requestId": request_id, "service": service, "method": "m", "args": {}}
    return json.dumps({"type": "envelope", "destination": INSTANCE, "origin": origin, "payload": json.dumps(call)})


class Daemon:
    def __init__(self, *extra):
        self.port = free_port()
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [DAEMON, "--port", str(self.port), "--instance", INSTANCE, *extra],
            stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT,
            env={**os.environ, "WOXDAEMON_LOG": "warn"})
        wait_listening(self.port)

    def url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def output(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stop(self):
        self.process.stdin.close()
        return self.process.wait(timeout=6)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.out.close()


class WebSocketEndToEnd(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.kill()

    async def answer(self, ws):
        message = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
        self.assertEqual(message["type"], "envelope")
        return message, json.loads(message["payload"])

    def test_call_is_answered_to_its_origin(self):
        async def run():
            async with websockets.connect(self.daemon.url(), compression=None) as ws:
                await ws.send(call_envelope("client1", "r1", "orchard.api.Nope"))
                envelope, payload = await self.answer(ws)
                self.assertEqual(envelope["destination"], "client1")
                self.assertEqual(envelope["origin"], INSTANCE)
                self.assertEqual(payload, {"type": "call_failure", "requestId": "r1", "error": {
                    "requestError": "No implementation registered for service orchard.api.Nope"}})
        asyncio.run(run())
        self.assertEqual(self.daemon.stop(), 0)

    def test_two_clients_use_the_same_request_id(self):
        async def run():
            async with websockets.connect(self.daemon.url(), compression=None) as a, \
                    websockets.connect(self.daemon.url(), compression=None) as b:
                await a.send(call_envelope("a", "same", "orchard.api.A"))
                await b.send(call_envelope("b", "same", "orchard.api.B"))
                (ea, pa), (eb, pb) = await self.answer(a), await self.answer(b)
                self.assertEqual((ea["destination"], pa["requestId"]), ("a", "same"))
                self.assertEqual((eb["destination"], pb["requestId"]), ("b", "same"))
                self.assertIn("orchard.api.A", pa["error"]["requestError"])
                self.assertIn("orchard.api.B", pb["error"]["requestError"])
        asyncio.run(run())

    def test_origin_must_name_the_address_connected_to(self):
        own = f"http://127.0.0.1:{self.daemon.port}"

        async def run():
            async with websockets.connect(self.daemon.url(), origin=own, compression=None) as ws:
                await ws.send(call_envelope("c", "r", "orchard.api.Nope"))
                await self.answer(ws)
            for foreign in ("http://evil.example", f"http://localhost:{self.daemon.port}", "null"):
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                    async with websockets.connect(self.daemon.url(), origin=foreign, compression=None):
                        pass
                self.assertEqual(refused.exception.status_code, 403, foreign)
        asyncio.run(run())
        self.assertEqual(self.daemon.stop(), 0)
        self.assertIn('Refused WebSocket handshake: cross-site Origin "http://evil.example"', self.daemon.output())


if __name__ == "__main__":
    unittest.main()
