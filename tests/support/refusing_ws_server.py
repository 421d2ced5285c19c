#!/usr/bin/python3
"""A standard WebSocket server (python3-websockets) over TLS that refuses every opening
handshake with one HTTP status, the way such servers do: the status line with
"Connection: close", then the connection is closed at once.

usage: refusing_ws_server.py CERT KEY STATUS
Prints the port it listens on (127.0.0.1) as one line, then serves until its standard input
closes."""

import asyncio
import http
import ssl
import sys

import websockets


async def main(cert, key, status):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    async def refuse(path, request_headers):
        return http.HTTPStatus(status), [], b"refused by the test server\n"

    async def never_accepted(websocket, path):
        await websocket.close()

    async with websockets.serve(never_accepted, "127.0.0.1", 0, ssl=context,
                                process_request=refuse) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
