// The status-notifier watcher's bus interface, for the watchers of tests.
#pragma once

namespace testing::desktop {

// Declares the methods and properties offered by both StatusNotifierWatcher and the command-line
// tray watcher. Their handlers compare these names as plain strings, so a name changed here must
// change there too.
inline constexpr const char* kStatusNotifierWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

}  // namespace testing::desktop
