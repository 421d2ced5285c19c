#!/usr/bin/python3
"""A standard WebSocket server (python3-websockets) over TLS that refuses every opening
handshake with one HTTP status, the way such servers do: the status line with
"Connection: close", then the connection is closed at once.

usage: refusing_ws_server.py CERT KEY STATUS [--body TEXT] [--header "NAME: VALUE"]... [--hold]

The answer carries the given headers (none besides the server's own by default) and body (a
short text by default). Prints the port it listens on (127.0.0.1) as one line, then serves until
its standard input closes.

With --hold, each request is announced with a line "request" and answered only when a line
"answer" comes on standard input; once the answer and the close are on their way, a line
"answered" follows. A client that does not read meanwhile then finds the status, the body and
the end of the connection waiting together."""

import argparse
import asyncio
import http
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def main(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    headers = [tuple(part.strip() for part in header.split(":", 1)) for header in args.header]
    body = args.body.encode()
    loop = asyncio.get_running_loop()
    answers = asyncio.Queue()

    async def refuse(path, request_headers):
        if args.hold:
            say("request")
            await answers.get()
            # The library writes the answer and starts the close in the step that resumes after
            # this hook returns; a callback queued now runs only after that step.
            loop.call_soon(say, "answered")
        return http.HTTPStatus(args.status), list(headers), body

    async def never_accepted(websocket, path):
        await websocket.close()

    async with websockets.serve(never_accepted, "127.0.0.1", 0, ssl=context,
                                process_request=refuse) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        say(port)
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            if line.strip() == "answer":
                answers.put_nowait(None)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("status", type=int)
    parser.add_argument("--body", default="refused by the test server\n")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--hold", action="store_true")
    asyncio.run(main(parser.parse_args()))
