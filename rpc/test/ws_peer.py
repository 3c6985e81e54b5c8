#!/usr/bin/python3
"""WebSocket peer of the interoperability tests, on Debian's websockets and wsproto.

server               echo server on 127.0.0.1, prints its port; long messages go back fragmented
client PORT          websockets client: sizes echoed, 0.2 s pings for 2.5 s, normal close
wsproto-client PORT  the same exchange (without the pings) through wsproto
"""
import asyncio
import socket
import sys

SIZES = [0, 125, 126, 65535, 65536, 1 << 20]
PATTERN = bytes(range(256)) * 4097


def payload(size):
    return bytes([size % 251]) + PATTERN[:max(size - 1, 0)] if size else b""


async def serve():
    import websockets

    async def echo(ws):
        async for message in ws:
            if len(message) > 65536:
                step = len(message) // 4
                await ws.send([message[i:i + step] for i in range(0, len(message), step)])
            else:
                await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0, subprotocols=["quorlane"], max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


async def client(port):
    import websockets
    uri = "ws://127.0.0.1:%d/quorlane" % port
    # A pong may queue behind a long echo on a loaded machine: the keep-alive time-out is generous,
    # and a ping after the pinging period proves that pings are answered.
    async with websockets.connect(uri, subprotocols=["quorlane"], max_size=None, ping_interval=0.2,
                                  ping_timeout=10) as ws:
        for size in SIZES:
            await ws.send(payload(size))
            answer = await asyncio.wait_for(ws.recv(), 10)
            if answer != payload(size):
                sys.exit("echo of %d bytes differs (%d bytes back)" % (size, len(answer)))
        await asyncio.sleep(2.5)
        if not ws.open:
            sys.exit("connection lost while pinging: %s" % ws.close_code)
        try:
            await asyncio.wait_for(await ws.ping(), 10)
        except asyncio.TimeoutError:
            sys.exit("ping not answered")
        await ws.send(b"still here")
        if await asyncio.wait_for(ws.recv(), 5) != b"still here":
            sys.exit("no echo after the pings")


def wsproto_client(port):
    from wsproto import ConnectionType, WSConnection
    from wsproto.events import AcceptConnection, BytesMessage, CloseConnection, Ping, Request, RejectConnection

    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    ws = WSConnection(ConnectionType.CLIENT)
    sock.sendall(ws.send(Request(host="127.0.0.1", target="/quorlane", subprotocols=["quorlane"])))
    pending = list(SIZES)
    sent = False
    received = bytearray()
    while True:
        if not sent and ws.state.name == "OPEN":
            sock.sendall(ws.send(BytesMessage(data=payload(pending[0]))))
            sent = True
        data = sock.recv(1 << 16)
        if not data:
            sys.exit("connection closed early")
        ws.receive_data(data)
        for event in ws.events():
            if isinstance(event, RejectConnection):
                sys.exit("handshake refused")
            if isinstance(event, AcceptConnection) and event.subprotocol != "quorlane":
                sys.exit("no subprotocol")
            if isinstance(event, Ping):
                sock.sendall(ws.send(event.response()))
            if isinstance(event, CloseConnection):
                sys.exit("closed by the server")
            if isinstance(event, BytesMessage):
                received += event.data
                if event.message_finished:
                    if bytes(received) != payload(pending[0]):
                        sys.exit("echo of %d bytes differs" % pending[0])
                    received = bytearray()
                    pending.pop(0)
                    if not pending:
                        from wsproto.events import CloseConnection as Close
                        sock.sendall(ws.send(Close(code=1000)))
                        return
                    sock.sendall(ws.send(BytesMessage(data=payload(pending[0]))))


def main():
    mode = sys.argv[1]
    if mode == "server":
        asyncio.run(serve())
    elif mode == "client":
        asyncio.run(client(int(sys.argv[2])))
    elif mode == "wsproto-client":
        wsproto_client(int(sys.argv[2]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
