import QtQuick
import Corvane.Design

// Placeholder filled in by the cloud sync sheet.
ProfileSheet {
    id: sheet
    objectName: "cloud-sync-sheet"
    symbol: "arrow.triangle.2.circlepath"
    title: VeskEnvironment.localized("Cloud Sync")
    showsPrimary: false
}
