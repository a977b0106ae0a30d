#!/usr/bin/python3
"""One local user's calls on the Ravenhost service, for the tests that run it as several users.

    service_users_client.py BUS_ADDRESS TARGET CALLS

TARGET is a ProgID (a new detached object of that class is made, and its path printed as
"object <path>") or an object path that exists already. CALLS is a JSON list of [member, [args...]]
run on that object in order; for each, one line "<member> <result> | <getErrorMessage>" is printed,
or "<member> refused <D-Bus error name>: <message>" when the call itself fails. The member
"Release" releases the object. Exits 2 when the bus refuses to make the object.
"""
import json
import sys

import dbus

NAME = "org.ravenquill.Ravenhost"


def one_line(text):
    return " ".join(str(text).split())


def main():
    address, target, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    bus = dbus.bus.BusConnection(address)
    if target.startswith("/"):
        path = target
    else:
        activator = dbus.Interface(bus.get_object(NAME, "/org/ravenquill/Ravenhost"), NAME + ".Activator")
        try:
            path = activator.CreateDetachedObject(target)
        except dbus.exceptions.DBusException as error:
            print("create refused %s: %s" % (error.get_dbus_name(), one_line(error.get_dbus_message())), flush=True)
            return 2
        print("object " + path, flush=True)
    obj = bus.get_object(NAME, path, introspect=False)
    for member, args in calls:
        try:
            if member == "Release":
                obj.get_dbus_method("Release", NAME + ".Object")()
                print("Release done", flush=True)
                continue
            interface = NAME + (".Iconverter" if "converter" in target or member == "convert" else ".IPdf")
            method = obj.get_dbus_method(member, interface)
            result = method(*args)
            message = obj.get_dbus_method("getErrorMessage", interface)()
            print("%s %s | %s" % (member, one_line(result), one_line(message)), flush=True)
        except dbus.exceptions.DBusException as error:
            print("%s refused %s: %s" % (member, error.get_dbus_name(), one_line(error.get_dbus_message())),
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
