"""A device port relayed to a local address: the stand-in for a program on the phone
(such as the keyboard app on 8787) played by a process on this machine.

Device config: "relays": {"8787": "127.0.0.1:PORT"} with "ports": {"8787": "relay"}.
Bytes are copied both ways with half-close: the end of one direction is passed on
as the end of the other side's writing, and the other direction goes on.
Events: relay_open (port, target), relay_failed (error), relay_closed (bytes each way).
"""
import asyncio

from services import service


async def pump(reader, writer):
    total = 0
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            total += len(chunk)
            writer.write(chunk)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass
    return total


@service("relay")
async def relay(ctx, reader, writer):
    target = ctx.device.relays.get(ctx.port)
    ctx.log.event("relay_open", conn=ctx.conn_id, port=ctx.port, target=target)
    if not target:
        return
    host, _, port = target.rpartition(":")
    try:
        t_reader, t_writer = await asyncio.open_connection(host, int(port))
    except OSError as e:
        ctx.log.event("relay_failed", conn=ctx.conn_id, error=str(e))
        return
    try:
        up, down = await asyncio.gather(pump(reader, t_writer), pump(t_reader, writer))
        ctx.log.event("relay_closed", conn=ctx.conn_id, to_target=up, to_client=down)
    finally:
        t_writer.close()
