pragma Singleton
import QtQuick

// The texts of the compact status badges: a protocol type's label and
// the colour it stands for, and the short region code a node's name
// points to.
QtObject {
    // " hysteria2 " -> "HY2", "shadowsocks" -> "SS", "" -> "PROXY"; any
    // other type upper-cased as it is.
    function protocolLabel(type) {
        const upper = String(type).trim().toUpperCase()
        if (upper.length === 0)
            return "PROXY"
        if (upper === "HYSTERIA2" || upper === "HYSTERIA")
            return "HY2"
        if (upper === "SHADOWSOCKS")
            return "SS"
        return upper
    }
    // "green", "red" or "secondary".
    function protocolTint(label) {
        if (label === "DIRECT")
            return "green"
        if (label === "REJECT")
            return "red"
        return "secondary"
    }

    // Region names, whole words or flags, by short code. The first code
    // whose name occurs in the node's name wins.
    readonly property var regionNames: [
        ["HK", ["hong kong", "hongkong", "hk", "香港", "🇭🇰"]],
        ["TW", ["taiwan", "tw", "台湾", "臺灣", "🇹🇼"]],
        ["JP", ["japan", "tokyo", "osaka", "jp", "日本", "🇯🇵"]],
        ["SG", ["singapore", "sg", "新加坡", "🇸🇬"]],
        ["KR", ["korea", "seoul", "kr", "韩国", "🇰🇷"]],
        ["US", ["united states", "usa", "us", "los angeles", "new york", "美国", "🇺🇸"]],
        ["GB", ["united kingdom", "london", "uk", "gb", "英国", "🇬🇧"]],
        ["DE", ["germany", "frankfurt", "de", "德国", "🇩🇪"]],
        ["FR", ["france", "paris", "fr", "法国", "🇫🇷"]],
        ["NL", ["netherlands", "amsterdam", "nl", "荷兰", "🇳🇱"]],
        ["CA", ["canada", "ca", "加拿大", "🇨🇦"]],
        ["AU", ["australia", "sydney", "au", "澳大利亚", "🇦🇺"]],
        ["IN", ["india", "in", "印度", "🇮🇳"]],
        ["RU", ["russia", "moscow", "ru", "俄罗斯", "🇷🇺"]]
    ]

    // The region's short code, or "" when the name points to none. Latin
    // names match as whole words ("us" never matches "campus").
    function regionCode(name) {
        const lower = String(name).toLowerCase()
        for (const [code, names] of regionNames) {
            for (const candidate of names) {
                if (/^[a-z ]+$/.test(candidate)) {
                    const pattern = new RegExp("(^|[^a-z])" + candidate + "($|[^a-z])")
                    if (pattern.test(lower))
                        return code
                } else if (lower.indexOf(candidate) >= 0) {
                    return code
                }
            }
        }
        return ""
    }
}
