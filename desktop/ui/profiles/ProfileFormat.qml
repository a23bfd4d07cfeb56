pragma Singleton
import QtQuick
import Corvane.Design

// Texts of the profile views built from model values: dates (read from
// ISO 8601 text in UTC, so a rendering does not depend on the machine's
// zone), byte counts in powers of 1024, the profile row's detail line and
// the subscription usage summary.
QtObject {
    readonly property string separator: " \u00b7 "
    readonly property real maximumInt64: 9223372036854775807

    function tr(key) {
        return VeskText.get(key)
    }
    function format(key, args) {
        return VeskText.format(key, args)
    }

    // "Dec 1, 2026" ("2026年12月1日") in the application's language; empty
    // for a missing or unreadable date.
    function shortDate(iso) {
        const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || "")
        if (!m)
            return ""
        void VeskEnvironment.languageRevision
        return VeskEnvironment.mediumDate(m[1] + "-" + m[2] + "-" + m[3] + "T12:00:00Z")
    }
    // "Dec 1, 2026, 14:05" as one text of the language, not put together
    // from pieces; a date without a time of day is the date alone.
    function shortDateTime(iso) {
        if (!/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.test(iso || ""))
            return shortDate(iso)
        void VeskEnvironment.languageRevision
        return VeskEnvironment.mediumDateTime(iso)
    }

    // 1048576 -> "1 MB"; counts beyond the largest signed 64-bit value
    // stand at that value.
    function bytes(count) {
        let value = Math.min(Number(count) || 0, maximumInt64)
        if (value < 1024)
            return format("%lld bytes", [value])
        const units = ["KB", "MB", "GB", "TB", "PB", "EB"]
        let unit = -1
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024
            ++unit
        }
        const shown = VeskText.number(value, value >= 100 || Math.abs(value - Math.round(value)) < 0.05 ? 0 : 1)
        return shown + " " + units[unit]
    }

    // The kind of a catalog entry: "subscription", "native" or "local".
    function profileKind(profile) {
        if (profile && profile.subscription)
            return "subscription"
        if (profile && profile.nativeNodes)
            return "native"
        return "local"
    }
    function kindText(kind) {
        return kind === "subscription" ? tr("HTTPS subscription") : kind === "native" ? tr("Manual nodes") : tr("Local profile")
    }
    function kindSymbol(kind) {
        return kind === "subscription" ? "globe" : kind === "native" ? "network" : "list.bullet"
    }
    function kindColor(kind) {
        return kind === "subscription" ? VeskPalette.teal : kind === "native" ? VeskPalette.indigo : VeskPalette.orange
    }

    // Kind, import date, node count (when known), last update.
    function detailLine(profile) {
        const parts = [kindText(profileKind(profile)), format("Imported %@", [shortDate(profile.importedAt)])]
        const count = profile.nativeNodes ? profile.nativeNodes.length
                    : (profile.nodeCount !== undefined && profile.nodeCount !== null ? profile.nodeCount : null)
        if (count !== null)
            parts.push(format("%lld nodes", [count]))
        if (profile.subscription && profile.subscription.lastUpdatedAt)
            parts.push(tr("Updated") + " " + shortDateTime(profile.subscription.lastUpdatedAt))
        return parts.join(separator)
    }

    // The provider's refresh interval in whole hours, halves away from zero.
    function providerHours(seconds) {
        return Math.round(Number(seconds) / 3600)
    }

    // The usage summary: used (of total), what is left, and the expiry or
    // the final state. `alert` is "normal", "trafficLow", "expiringSoon",
    // "trafficUsedUp" or "expired".
    function usageText(usage, alert) {
        if (!usage)
            return ""
        const parts = []
        const hasUpload = usage.uploadBytes !== undefined && usage.uploadBytes !== null
        const hasDownload = usage.downloadBytes !== undefined && usage.downloadBytes !== null
        const used = Math.min((hasUpload ? Number(usage.uploadBytes) : 0) + (hasDownload ? Number(usage.downloadBytes) : 0),
                              maximumInt64)
        const total = Number(usage.totalBytes) || 0
        if (total === 0) {
            if (hasUpload || hasDownload)
                parts.push(format("%@ used", [bytes(used)]))
        } else {
            parts.push(format("%@ of %@ used", [bytes(used), bytes(total)]))
            if (usage.remainingBytes)
                parts.push(format("%@ left", [bytes(usage.remainingBytes)]))
        }
        if (alert === "trafficUsedUp")
            parts.push(tr("Traffic used up"))
        else if (alert === "expired")
            parts.push(tr("Expired"))
        else if (usage.expiresAt && usage.daysUntilExpiry !== undefined && usage.daysUntilExpiry !== null)
            parts.push(format("Expires %@ (%lld days)", [shortDate(usage.expiresAt), usage.daysUntilExpiry]))
        return parts.join(separator)
    }
    function usageTint(alert) {
        if (alert === "trafficLow" || alert === "expiringSoon")
            return VeskPalette.orange
        if (alert === "trafficUsedUp" || alert === "expired")
            return VeskPalette.red
        return VeskPalette.accent
    }
}
