import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore

TestCase {
    id: testCase
    name: "Tokens"

    function cleanup() {
        VeskEnvironment.dark = false
        VeskEnvironment.reduceMotion = false
    }

    function grey(c) {
        return Math.round(c.r * 100) / 100
    }

    function test_text_levels_follow_the_appearance() {
        compare([grey(VeskPalette.secondaryText), grey(VeskPalette.mutedText), grey(VeskPalette.strongText)], [0.28, 0.36, 0.18])
        VeskEnvironment.dark = true
        compare([grey(VeskPalette.secondaryText), grey(VeskPalette.mutedText), grey(VeskPalette.strongText)], [0.8, 0.72, 0.86])
        compare(VeskPalette.secondaryText.a, 1, "text levels are opaque")
    }

    function test_readable_tints() {
        verify(Qt.colorEqual(VeskColorMath.readable("white", true), "white"))
        verify(Qt.colorEqual(VeskColorMath.readable("black", false), "black"))
        const red = Qt.color("#ff3b30")
        const darker = VeskColorMath.readable(red, false)
        const lighter = VeskColorMath.readable(red, true)
        verify(darker.hslLightness < red.hslLightness)
        verify(lighter.hslLightness > red.hslLightness)
        verify(darker.r > darker.g && darker.r > darker.b, "the tint keeps its hue")
    }

    function test_protocol_badges_and_region_codes() {
        const labels = [[" hysteria2 ", "HY2", "secondary"], ["direct", "DIRECT", "green"], ["Reject", "REJECT", "red"],
                        ["   ", "PROXY", "secondary"], ["vless", "VLESS", "secondary"], ["SS", "SS", "secondary"],
                        ["shadowsocks", "SS", "secondary"], ["Hysteria", "HY2", "secondary"]]
        for (const [type, label, tint] of labels) {
            compare(VeskBadgeText.protocolLabel(type), label, type)
            compare(VeskBadgeText.protocolTint(label), tint, type)
        }
        compare(VeskBadgeText.regionCode("🇭🇰 Hong Kong 01"), "HK")
        compare(VeskBadgeText.regionCode("Tokyo-2"), "JP")
        compare(VeskBadgeText.regionCode("Campus relay"), "", "a region word only matches whole")
        compare(VeskBadgeText.regionCode("US West"), "US")
    }

    function test_motion_table() {
        compare(VeskMotion.press.duration, 120)
        compare(VeskMotion.standardEaseOut.duration, 180)
        compare(VeskMotion.quickEaseOut.duration, 160)
        verify(VeskMotion.pulse.repeats)
        compare(VeskMotion.pulse.duration, 1200)
        // A spring settles within 0.1 %: the stiffer and better damped, the sooner.
        verify(VeskMotion.disclosure.duration > 0)
        verify(VeskMotion.gentleSpring.duration > VeskMotion.standardSpring.duration)
        verify(VeskMotion.animates())
        compare(VeskMotion.durationFor(VeskMotion.press), 120)
        VeskEnvironment.reduceMotion = true
        verify(!VeskMotion.animates())
        compare(VeskMotion.durationFor(VeskMotion.disclosure), 0)
    }

    function test_symbols_of_the_components_are_in_the_catalog() {
        const used = ["magnifyingglass", "xmark.circle.fill", "exclamationmark.circle.fill", "exclamationmark.triangle.fill",
                      "checkmark", "chevron.right", "questionmark.circle", "doc.on.doc", "terminal", "xmark.circle",
                      "arrow.up.right.square"]
        for (const name of used)
            verify(VeskSymbols.known(name), name)
        verify(!VeskSymbols.known("no.such.symbol"))
        verify(VeskSymbols.names().indexOf("VeskSapphireEmblem") < 0, "the emblem is no symbol")
    }

    function test_help_topics_and_links() {
        compare(HelpTopics.names.length, 9)
        for (const topic of HelpTopics.names) {
            verify(HelpTopics.title(topic).length > 0, topic)
            verify(HelpTopics.sections(topic).length > 0, topic)
        }
        compare(HelpTopics.title("dnsIPv6"), "IPv6 answers")
        compare(HelpTopics.sections("dnsHosts")[0].heading, "")
        compare(VeskText.format("Help: %@", [HelpTopics.title("dnsIPv6")]), "Help: IPv6 answers")
        compare(VeskText.format("Page %lld of %lld", [2, 5]), "Page 2 of 5")
        compare(VeskLinks.releaseNotes("1.4").toString(), VeskLinks.releases.toString() + "1.4/")
        compare(VeskLinks.releaseNotes("1 4").toString(), VeskLinks.releases.toString())
    }
}
