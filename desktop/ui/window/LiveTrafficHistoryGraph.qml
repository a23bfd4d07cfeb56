import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The last 30 seconds of download and upload rates under the traffic
// card's figures: the peak of the window above the strip, the strip's two
// ends and the refresh cadence in force below it. While realtime the
// strip ends 3 s (one poll) before the moment the newest sample arrived;
// otherwise its right edge is the newest sample. It is drawn again only
// when a sample arrives: between polls nothing on it changes that is
// worth a core's time.
Column {
    id: graph
    objectName: "overview-traffic-history"
    // The window model: trafficHistory [{dateMs, download, upload}],
    // oldest first; the fixtures also give nowMs, the clock they stand at.
    property var model
    property bool isRealtime: false
    property bool isBackground: false
    readonly property var history: model && model.trafficHistory ? model.trafficHistory : []
    readonly property double lastSampleMs: history.length > 0 ? history[history.length - 1].dateMs : NaN
    // The strip's clock: read when a sample arrives (the fixtures' clock
    // stands).
    property double clockMs: model && model.nowMs ? model.nowMs : Date.now()
    onHistoryChanged: if (!(model && model.nowMs)) clockMs = Date.now()

    spacing: 4

    function referenceMs(now) {
        if (isRealtime)
            return now - 3000
        return isNaN(lastSampleMs) ? now : lastSampleMs
    }
    // The samples 0 to 30 s old at `reference`, with their positions
    // (1 the right edge, "Now"; 0 the left, "30 s ago").
    function windowAt(reference) {
        const download = [], upload = [], positions = []
        for (const sample of history) {
            const age = reference - sample.dateMs
            if (age < 0 || age > 30000)
                continue
            download.push(sample.download)
            upload.push(sample.upload)
            const position = 1 - age / 30000
            positions.push(isNaN(position) || position < 0 ? 0 : Math.min(1, position))
        }
        return { download: download, upload: upload, positions: positions }
    }
    // Taken when the history or the demand changes, not on every frame.
    readonly property string peakText: {
        const shown = windowAt(referenceMs(model && model.nowMs ? model.nowMs : Date.now()))
        let peak = 0
        for (let i = 0; i < shown.download.length; ++i)
            peak = Math.max(peak, shown.download[i], shown.upload[i])
        if (shown.download.length < 2 || peak < 1)
            return " "
        return WindowText.format("Peak %@", [ByteFormat.rate(Math.floor(peak))])
    }
    readonly property string cadenceText: {
        if (isRealtime)
            return WindowText.get("Refresh: every 3 seconds")
        if (isBackground)
            return WindowText.get("Refresh: every 10 seconds")
        if (isNaN(lastSampleMs))
            return WindowText.get("Paused while Corvane is in the background")
        const locale = Qt.locale()
        const twelveHour = /a|A/.test(locale.timeFormat(Locale.ShortFormat))
        const time = locale.toString(new Date(lastSampleMs), twelveHour ? "h:mm:ss AP" : "HH:mm:ss")
        return WindowText.format("Paused while Corvane is in the background · updated %@", [time])
    }
    readonly property var shownWindow: windowAt(referenceMs(clockMs))

    Text {
        objectName: "overview-traffic-peak"
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: graph.peakText
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption2, Font.Normal, true)
    }
    Item {
        width: parent.width
        height: 80
        VeskTrafficMiniGraph {
            objectName: "overview-traffic-graph"
            width: parent.width
            graphHeight: 80
            downloadSamples: graph.shownWindow.download
            uploadSamples: graph.shownWindow.upload
            samplePositions: graph.shownWindow.positions
        }
        Text {
            objectName: "overview-traffic-collecting"
            anchors.centerIn: parent
            visible: opacity > 0
            opacity: graph.shownWindow.download.length < 2 ? 1 : 0
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
            }
            text: WindowText.get("Collecting traffic samples…")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
    }
    Item {
        objectName: "overview-traffic-footer"
        width: parent.width
        height: cadence.implicitHeight
        Text {
            objectName: "overview-traffic-oldest"
            text: WindowText.get("30 s ago")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
        Text {
            id: cadence
            objectName: "overview-traffic-cadence"
            anchors.horizontalCenter: parent.horizontalCenter
            text: graph.cadenceText
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
        Text {
            objectName: "overview-traffic-now"
            anchors.right: parent.right
            text: WindowText.get("Now")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
    }
}
