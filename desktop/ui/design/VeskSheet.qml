pragma Singleton
import QtQuick

// The size rule of sheets laid out like a page.
QtObject {
    // Minimum, ideal and maximum sizes for a sheet of minimum width m
    // (never above 900).
    function frame(minWidth) {
        return {
            minimumWidth: minWidth, idealWidth: Math.max(680, minWidth), maximumWidth: 900,
            minimumHeight: 480, idealHeight: 600, maximumHeight: 760
        }
    }
}
