// Recognises the text in one image on this Mac with Apple's Vision framework.
//
//   swift ocr_sidebar.swift <absolute path of a PNG image>
//
// Exit status 0 with one line per recognised line of text on standard output, five fields
// separated by TAB: the text, then x, y, width and height of its bounding box as fractions of
// the image size, origin at the image's bottom-left corner (y is the box's lower edge). The
// text never holds a TAB or a line break. Every failure exits non-zero with one line on
// standard error saying what went wrong.
//
// WeChat's chat names and messages are mostly Chinese, so Simplified Chinese is read first,
// English beside it, at the accurate level.

import CoreGraphics
import Foundation
import ImageIO
import Vision

func fail(_ message: String, status: Int32 = 1) -> Never {
  FileHandle.standardError.write((message + "\n").data(using: .utf8)!)
  exit(status)
}

let arguments = Array(CommandLine.arguments.dropFirst())
guard arguments.count == 1, !arguments[0].isEmpty else {
  fail("usage: ocr_sidebar.swift <image path>", status: 2)
}
let imageURL = URL(fileURLWithPath: arguments[0])

guard let source = CGImageSourceCreateWithURL(imageURL as CFURL, nil) else {
  fail("cannot open image \(imageURL.path)")
}
guard let image = CGImageSourceCreateImageAtIndex(source, 0, nil) else {
  fail("cannot decode image \(imageURL.path)")
}

let request = VNRecognizeTextRequest()
request.recognitionLevel = .accurate
request.recognitionLanguages = ["zh-Hans", "en-US"]
// Chat names and short previews are not sentences; a language model would "correct" them.
request.usesLanguageCorrection = false

do {
  try VNImageRequestHandler(cgImage: image, options: [:]).perform([request])
} catch {
  fail("text recognition failed for \(imageURL.path): \(error.localizedDescription)")
}

// One line of text per observation: the field separators the caller splits on become spaces.
func singleLine(_ text: String) -> String {
  let separators = CharacterSet.newlines.union(CharacterSet(charactersIn: "\t"))
  return text.components(separatedBy: separators).joined(separator: " ")
}

func decimal(_ value: CGFloat) -> String {
  return String(format: "%.6f", locale: Locale(identifier: "en_US_POSIX"), Double(value))
}

var output = ""
for observation in request.results ?? [] {
  guard let candidate = observation.topCandidates(1).first else { continue }
  let box = observation.boundingBox
  let fields = [
    singleLine(candidate.string), decimal(box.origin.x), decimal(box.origin.y),
    decimal(box.size.width), decimal(box.size.height),
  ]
  output += fields.joined(separator: "\t") + "\n"
}
FileHandle.standardOutput.write(output.data(using: .utf8)!)
exit(0)
