"""The services a started woxdaemon registers, over a real WebSocket: the
file service greets with the instance identifier, the process service
describes the platform, and temporary directories handed out to a client
are removed when the daemon stops."""

import asyncio
import json
import os
import sys
import tempfile
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websocket_e2e as base  # noqa: E402

DEADLINE = base.DEADLINE


async def call(ws, service, method, args, request_id="r"):
    payload = {"type": "call", "requestId": request_id, "service": service, "method": method, "args": args}
    await ws.send(json.dumps({"type": "envelope", "destination": base.INSTANCE, "origin": "client",
                              "payload": json.dumps(payload)}))
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
        answer = json.loads(message["payload"])
        if answer.get("requestId") == request_id:
            return answer


class ServicesEndToEnd(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.saved_tmpdir = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.scratch.name
        self.daemon = base.Daemon()

    def tearDown(self):
        self.daemon.kill()
        if self.saved_tmpdir is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = self.saved_tmpdir
        self.scratch.cleanup()

    def run_client(self, body):
        async def run():
            async with websockets.connect(self.daemon.url(), compression=None) as ws:
                return await body(ws)
        return asyncio.run(run())

    def test_registered_services_answer(self):
        cases = [
            ("orchard.api.FsApi", "getGreeting", {}, lambda r: r["woxId"], base.INSTANCE),
            ("orchard.api.ExecApi", "getPlatform", {}, lambda r: r, {"arch": "x86_64", "os": "linux"}),
        ]

        async def body(ws):
            for service, method, args, pick, expected in cases:
                with self.subTest(method=method):
                    answer = await call(ws, service, method, args)
                    self.assertEqual(answer["type"], "call_result", answer)
                    self.assertEqual(pick(answer["result"]), expected)
        self.run_client(body)

    def test_temporary_directories_are_removed_at_exit(self):
        async def body(ws):
            answer = await call(ws, "orchard.api.FsApi", "createTempDir", {})
            self.assertEqual(answer["type"], "call_result", answer)
            return "/" + "/".join(answer["result"]["components"])
        made = self.run_client(body)
        self.assertTrue(made.startswith(self.scratch.name + "/orchard-"), made)
        self.assertTrue(os.path.isdir(made))
        self.assertEqual(self.daemon.stop(), 0)
        self.assertFalse(os.path.exists(made))


if __name__ == "__main__":
    unittest.main()
