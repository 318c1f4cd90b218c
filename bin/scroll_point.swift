// Turns the scroll wheel at a point of the screen, with CoreGraphics events.
//
//   swift scroll_point.swift <x> <y> <delta>
//
// x and y are whole screen points of the global display space: origin at the top-left corner
// of the main display, y growing downwards. The pointer moves there first, so the view under it
// scrolls. delta is in lines: positive scrolls that view towards its top (earlier messages of a
// chat), negative towards its bottom (further rows down the chat list). Exit status 0 when the
// events were posted; otherwise non-zero with one line on standard error.

import ApplicationServices
import CoreGraphics
import Foundation

func fail(_ message: String, status: Int32 = 1) -> Never {
  FileHandle.standardError.write((message + "\n").data(using: .utf8)!)
  exit(status)
}

let usage = "usage: scroll_point.swift <x> <y> <delta>"
let arguments = Array(CommandLine.arguments.dropFirst())
guard arguments.count == 3, let x = Int(arguments[0]), let y = Int(arguments[1]),
  let delta = Int32(arguments[2])
else {
  fail(usage, status: 2)
}

// Without the Accessibility permission macOS drops synthesised events without a word.
guard AXIsProcessTrusted() else {
  fail(
    "Accessibility permission is required to scroll: open System Settings > Privacy & Security > "
      + "Accessibility, and allow your terminal.")
}

let point = CGPoint(x: x, y: y)
let source = CGEventSource(stateID: .hidSystemState)

guard let move = CGEvent(
  mouseEventSource: source, mouseType: .mouseMoved, mouseCursorPosition: point,
  mouseButton: .left)
else {
  fail("cannot create a mouse event at \(x),\(y)")
}
move.post(tap: .cghidEventTap)
usleep(50_000)

// Large movements go out as several wheel events, as a real wheel sends them; one event of many
// lines is cut short by some views.
let stepLimit: Int32 = 5
var remaining = delta
while remaining != 0 {
  let step = max(-stepLimit, min(stepLimit, remaining))
  guard let wheel = CGEvent(
    scrollWheelEvent2Source: source, units: .line, wheelCount: 1, wheel1: step, wheel2: 0,
    wheel3: 0)
  else {
    fail("cannot create a scroll event at \(x),\(y)")
  }
  wheel.location = point
  wheel.post(tap: .cghidEventTap)
  remaining -= step
  usleep(20_000)
}
// Lets the view settle before the caller captures the screen again.
usleep(150_000)
exit(0)
