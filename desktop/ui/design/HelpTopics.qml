pragma Singleton
import QtQuick
import Corvane.DesignCore

// The nine in-place explanations of the application's options. Every
// title, heading and line is an English key looked up in the application's
// language each time it is read.
QtObject {
    readonly property var names: ["routingMode", "networkEngine", "dnsRuntimeOverrides", "dnsResolutionMode",
        "dnsIPv6", "dnsRespectRules", "dnsHosts", "applicationRules", "allowLAN"]

    readonly property var table: ({
        routingMode: { title: QT_TR_NOOP("Rule, Global or Direct?"), sections: [
            { heading: "Rule · recommended for everyday use", lines: ["Each connection is checked against the profile's rules from top to bottom; the first match decides whether it uses a proxy or connects directly."] },
            { heading: "Global", lines: ["Sends all traffic through the selected proxy, ignoring the rules."] },
            { heading: "Direct", lines: ["Sends all traffic over your normal network without any proxy."] },
            { heading: "How to choose", lines: ["Keep Rule for daily use. Try Global when a site that needs the proxy is not covered by a rule, and Direct to check whether a problem comes from the proxy. While connected, a new mode applies immediately."] }
        ] },
        networkEngine: { title: QT_TR_NOOP("Transparent Proxy or TUN?"), sections: [
            { heading: "Transparent Proxy · recommended for most people", lines: [
                "Takes over each app's network connections. The simplest choice.",
                "Works more easily alongside a company VPN, Tailscale and other network tools.",
                "Bypass rules can use domains and IP ranges.",
                "No local proxy port, so exporting a proxy in Terminal does not work.",
                "DNS page overrides do not apply; the system DNS is used."] },
            { heading: "TUN · when you need to capture all traffic", lines: [
                "Creates a virtual network interface and captures this Mac's IPv4 and IPv6 traffic at the network layer.",
                "Can offer a local HTTP / SOCKS proxy (127.0.0.1:7890) for Terminal and developer tools.",
                "DNS behaviour, such as Fake-IP, can be adjusted on the DNS page.",
                "Bypass rules use IP ranges only, not domains.",
                "Works alongside Tailscale: tailnet addresses go straight to Tailscale, and HTTPS sites follow your rules by name even when Tailscale's DNS answers first."] },
            { heading: "How to choose", lines: ["If unsure, use Transparent Proxy. Switch to TUN when you need a Terminal proxy, want to adjust DNS, or an app does not go through the proxy. You can switch at any time; while connected, Corvane reconnects automatically."] }
        ] },
        dnsRuntimeOverrides: { title: QT_TR_NOOP("What are DNS adjustments in TUN mode?"), sections: [
            { heading: "", lines: [
                "These options adjust DNS behaviour for the TUN engine without editing your profile.",
                "“Follow profile” keeps whatever the profile file says.",
                "Changes apply the next time TUN connects. Restore profile defaults at any time.",
                "They have no effect with Transparent Proxy, which uses the system DNS."] }
        ] },
        dnsResolutionMode: { title: QT_TR_NOOP("Resolution mode"), sections: [
            { heading: "", lines: [
                "Follow profile: keep the resolution mode from the profile file.",
                "Normal: return each domain's real IP address. The most compatible.",
                "Fake-IP: return a placeholder address (198.18.x.x) and route by domain when the connection starts. Faster first connections and more accurate routing; a few apps that rely on real IPs may not work.",
                "Redir-host: return the real IP and remember which domain it belongs to for routing.",
                "If unsure, keep “Follow profile”."] }
        ] },
        dnsIPv6: { title: QT_TR_NOOP("IPv6 answers"), sections: [
            { heading: "", lines: [
                "On: IPv6 addresses (AAAA records) may be returned.",
                "Off: only IPv4 addresses are returned. If your network or node does not support IPv6, turning this off avoids slow or failing connections.",
                "Follow profile: keep the setting from the profile file."] }
        ] },
        dnsRespectRules: { title: QT_TR_NOOP("Rule-aware queries"), sections: [
            { heading: "", lines: [
                "On: DNS lookups themselves follow your routing rules and go through the proxy or directly, which reduces interference with overseas domains.",
                "Off: DNS lookups use the core's direct path, which is quicker.",
                "Follow profile: keep the setting from the profile file."] }
        ] },
        dnsHosts: { title: QT_TR_NOOP("Hosts mapping"), sections: [
            { heading: "", lines: [
                "Hosts entries in the profile pin a domain to a fixed IP address, like the system hosts file.",
                "This follows the profile and is shown here for reference; edit the profile to change it."] }
        ] },
        applicationRules: { title: QT_TR_NOOP("How do application rules work?"), sections: [
            { heading: "", lines: [
                "An application rule decides where one app's connections go, whatever website they are for. It is checked before custom rules and the profile's rules.",
                "Helper processes count as their app, so a rule for a browser also covers its tabs and plug-ins.",
                "Safari and other apps that show web pages load them through the system's WebKit process; a rule for “Safari (web)” covers all of them."] },
            { heading: "Engines", lines: [
                "Transparent Proxy: every TCP and UDP connection is matched.",
                "TUN: TCP connections are matched; UDP and QUIC traffic cannot be traced to an app and follows the other rules."] },
            { heading: "Profiles", lines: ["Profile rules of type PROCESS-NAME, PROCESS-PATH and PROCESS-PATH-REGEX work the same way."] }
        ] },
        allowLAN: { title: QT_TR_NOOP("How do I use LAN shared proxy?"), sections: [
            { heading: "iPhone / iPad setup", lines: [
                "1. Open Settings › Wi-Fi and tap the “i” icon beside your connected Wi-Fi.",
                "2. Scroll to the bottom and tap Configure Proxy › Manual.",
                "3. Enter this Mac's LAN IP for Server, and the port (7890) for Port. Tap Save."] },
            { heading: "Android & other devices", lines: [
                "Android: Open Wi-Fi details › Advanced / Proxy › set to Manual and enter this Mac's IP and port 7890.",
                "Smart TV / Apple TV / Switch: Enter the same IP and port in network proxy settings."] },
            { heading: "Requirements & troubleshooting", lines: [
                "Both devices must be connected to the same Wi-Fi router / local network.",
                "This Mac must stay awake while sharing the proxy connection.",
                "If macOS Firewall prompts for incoming connections, choose Allow.",
                "For security, keep LAN sharing disabled when connecting to public Wi-Fi."] }
        ] }
    })

    function title(topic) {
        void VeskEnvironment.languageRevision
        const entry = table[topic]
        return entry ? VeskText.get(entry.title) : ""
    }
    // [{ heading: "" or text, lines: [text, ...] }, ...] in the language.
    function sections(topic) {
        void VeskEnvironment.languageRevision
        const entry = table[topic]
        if (!entry)
            return []
        return entry.sections.map(section => ({
            heading: section.heading.length > 0 ? VeskText.get(section.heading) : "",
            lines: section.lines.map(line => VeskText.get(line))
        }))
    }
}
