"""The stand-in's device services, registered by name.

A service is a coroutine `handler(ctx, reader, writer)` that owns the connection
once usbmuxd has connected a client to the service's port. Later services
(lockdown, AFC, ...) register themselves here with `@service("name")` and are put on
a port through the device's port table (`Device.ports`, `Device.open_port`).
"""

SERVICES = {}


def service(name):
    def register(handler):
        SERVICES[name] = handler
        return handler

    return register


class ServiceContext:
    """What a service handler gets besides its stream."""

    def __init__(self, device, log, faults, conn_id, port):
        self.device = device
        self.log = log
        self.faults = faults
        self.conn_id = conn_id
        self.port = port


@service("echo")
async def echo(ctx, reader, writer):
    """Sends back every byte it receives: for tests of the raw device stream."""
    total = 0
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            break
        total += len(chunk)
        writer.write(chunk)
        await writer.drain()
    ctx.log.event("echo_closed", conn=ctx.conn_id, bytes=total)
