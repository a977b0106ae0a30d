// The introspection XML of an object, made from the same interface table as its dispatch.
#include "platform/com/dispatch.h"

#include "base/text.h"

namespace {

// Writes one <arg> line whose type is the single D-Bus signature character that dbusTypeCode gives
// for the VarType.
void appendArg(std::string& xml, const char* name, VarType type, const char* direction)
{
    xml += formatString("   <arg name=\"%s\" type=\"%c\" direction=\"%s\"/>\n", name, dbusTypeCode(type), direction);
}

} // namespace

// Builds the document in a fixed order: the methods of desc, then its properties, then the Object,
// Properties and Introspectable interfaces, which are appended the same way whatever desc holds.
std::string introspectionXml(const InterfaceDesc& desc)
{
    std::string xml = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    // The interface name is the table's name under the org.ravenquill.Ravenhost prefix, so a name
    // X yields org.ravenquill.Ravenhost.X.
    xml += formatString(" <interface name=\"org.ravenquill.Ravenhost.%s\">\n", desc.name);
    for (const MemberDesc& m : desc.members) {
        if (m.kind != MemberKind::Method)
            continue;
        // The dispid appears only inside an XML comment, so it does not change the interface a
        // D-Bus client sees.
        xml += formatString("  <method name=\"%s\">\n   <!-- dispid %d -->\n", m.name, static_cast<int>(m.id));
        for (const ParamDesc& p : m.params)
            appendArg(xml, p.name, p.type, "in");
        // A member whose result is Empty gets no out argument, which makes a D-Bus method with no
        // reply values.
        if (m.result != VarType::Empty)
            appendArg(xml, "result", m.result, "out");
        xml += "  </method>\n";
    }
    // Second pass over the same rows: a property can have a get row and a put row sharing one id,
    // and both must become a single property element.
    for (const MemberDesc& m : desc.members) {
        if (m.kind == MemberKind::Method)
            continue;
        // Both rows are looked up by id whichever row m is, so the element can state the access of
        // the whole property.
        const MemberDesc* get = desc.find(m.id, MemberKind::PropertyGet);
        const MemberDesc* put = desc.find(m.id, MemberKind::PropertyPut);
        // One element per property, written at its first row.
        if (&m != (get ? get : put))
            continue;
        // The getter's result decides the type; without a getter the put row's first parameter
        // decides it, and a put row with no parameters falls back to a variant, e.g. a put-only
        // property taking a Long gets the Long's code and access write.
        const VarType type = get ? get->result : put->params.empty() ? VarType::Variant : put->params[0].type;
        const char* access = get && put ? "readwrite" : get ? "read" : "write";
        // Values change only through calls; no PropertiesChanged signal is sent.
        xml += formatString("  <property name=\"%s\" type=\"%c\" access=\"%s\">\n   <!-- dispid %d -->\n"
                            "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                            "  </property>\n",
                            m.name, dbusTypeCode(type), access, static_cast<int>(m.id));
    }
    // This tail does not depend on desc, so every document ends with the same three interfaces.
    xml += " </interface>\n"
           " <interface name=\"org.ravenquill.Ravenhost.Object\">\n  <method name=\"Release\"/>\n </interface>\n"
           " <interface name=\"org.freedesktop.DBus.Properties\">\n"
           "  <method name=\"Get\">\n   <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
           "   <arg name=\"property\" type=\"s\" direction=\"in\"/>\n   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
           "  </method>\n"
           "  <method name=\"GetAll\">\n   <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
           "   <arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/>\n  </method>\n"
           "  <method name=\"Set\">\n   <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
           "   <arg name=\"property\" type=\"s\" direction=\"in\"/>\n   <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
           "  </method>\n </interface>\n"
           " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
           "  <method name=\"Introspect\">\n   <arg name=\"xml\" type=\"s\" direction=\"out\"/>\n  </method>\n"
           " </interface>\n</node>\n";
    return xml;
}
