// Clicks the primary mouse button once at a point of the screen, with CoreGraphics events.
//
//   swift click_point.swift <x> <y>
//
// x and y are whole screen points of the global display space: origin at the top-left corner
// of the main display, y growing downwards (where System Events places windows). The pointer
// moves there first, so the click lands on whatever is shown at that point. Exit status 0 when
// the events were posted; otherwise non-zero with one line on standard error.

import ApplicationServices
import CoreGraphics
import Foundation

func fail(_ message: String, status: Int32 = 1) -> Never {
  FileHandle.standardError.write((message + "\n").data(using: .utf8)!)
  exit(status)
}

let usage = "usage: click_point.swift <x> <y>"
let arguments = Array(CommandLine.arguments.dropFirst())
guard arguments.count == 2, let x = Int(arguments[0]), let y = Int(arguments[1]) else {
  fail(usage, status: 2)
}

// Without the Accessibility permission macOS drops synthesised events without a word; say so
// instead of reporting a click that never happened.
guard AXIsProcessTrusted() else {
  fail(
    "Accessibility permission is required to click: open System Settings > Privacy & Security > "
      + "Accessibility, and allow your terminal.")
}

let point = CGPoint(x: x, y: y)
let source = CGEventSource(stateID: .hidSystemState)

func post(_ type: CGEventType) {
  guard let event = CGEvent(
    mouseEventSource: source, mouseType: type, mouseCursorPosition: point, mouseButton: .left)
  else {
    fail("cannot create a mouse event at \(x),\(y)")
  }
  event.post(tap: .cghidEventTap)
}

post(.mouseMoved)
usleep(50_000)
post(.leftMouseDown)
usleep(30_000)
post(.leftMouseUp)
// Lets the click reach the application before the caller captures the screen again.
usleep(50_000)
exit(0)
