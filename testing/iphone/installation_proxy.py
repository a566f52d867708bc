"""The installation proxy ("com.apple.mobile.installation_proxy") of the stand-in:
Lookup of the installed applications, filtered by "ApplicationType" (User, System,
Any) and by "BundleIDs" when given. The reply is {"LookupResult": {bundle id: info},
"Status": "Complete"}.

Knobs, all in the config's "faults" (each optional):
  installation_proxy_apps   {bundle id: info}: the installed apps (each info with
                            its "ApplicationType"); a small default set otherwise
  installation_proxy_reply  the whole reply to every Lookup
  installation_proxy_error  an "Error" text in every reply
"""
import lockdown
from services import service

NAME = "com.apple.mobile.installation_proxy"
lockdown.LOCKDOWN_SERVICES.setdefault(NAME, {"ssl": True})

DEFAULT_APPS = {
    "com.apple.mobilesafari": {"CFBundleIdentifier": "com.apple.mobilesafari", "ApplicationType": "System",
                               "CFBundleDisplayName": "Safari", "CFBundleShortVersionString": "17.2"},
    "com.apple.Preferences": {"CFBundleIdentifier": "com.apple.Preferences", "ApplicationType": "System",
                              "CFBundleDisplayName": "Settings", "CFBundleShortVersionString": "17.2"},
    "com.example.notes": {"CFBundleIdentifier": "com.example.notes", "ApplicationType": "User",
                          "CFBundleDisplayName": "Notes Plus", "CFBundleShortVersionString": "2.4.1"},
}


@service(NAME)
async def installation_proxy(ctx, reader, writer):
    faults = ctx.faults
    if lockdown.services_table(faults).get(NAME, {}).get("ssl") and not await lockdown.upgrade(ctx, writer, NAME):
        return
    from usbmux import from_json
    apps = from_json(faults.get("installation_proxy_apps", DEFAULT_APPS))
    while True:
        req = await lockdown.read_message(reader)
        if req is None:
            return
        ctx.log.event("installation_proxy_request", conn=ctx.conn_id, request=req)
        command = req.get("Command") if isinstance(req, dict) else None
        if "installation_proxy_reply" in faults:
            reply = from_json(faults["installation_proxy_reply"])
        elif faults.get("installation_proxy_error"):
            reply = {"Error": faults["installation_proxy_error"]}
        elif command != "Lookup":
            reply = {"Error": "UnknownCommand"}
        else:
            options = req.get("ClientOptions", {})
            kind = options.get("ApplicationType", "Any")
            wanted = options.get("BundleIDs")
            result = {}
            for bundle, info in apps.items():
                if kind != "Any" and info.get("ApplicationType") != kind:
                    continue
                if wanted is not None and bundle not in wanted:
                    continue
                result[bundle] = info
            reply = {"LookupResult": result, "Status": "Complete"}
        await lockdown.send(writer, reply)
