// Transcribes one audio file on this Mac with Apple's Speech framework.
//
//   swift -framework Speech -framework AVFoundation transcribe_audio.swift \
//       --input <audio file> --locale <locale, e.g. zh-CN>
//
// Exit status 0 with the transcript on standard output, or with nothing there when the audio
// holds no recognisable speech (the caller words that case itself). Every failure exits
// non-zero with one line on standard error saying what went wrong.

import AVFoundation
import Foundation
import Speech

// The caller gives up after 180 seconds; finish before that with a message of our own.
let recognitionTimeoutSeconds = 170.0
let authorizationTimeoutSeconds = 60.0

func fail(_ message: String, status: Int32 = 1) -> Never {
  FileHandle.standardError.write((message + "\n").data(using: .utf8)!)
  exit(status)
}

let usage = "usage: transcribe_audio.swift --input <audio file> [--locale <locale>]"

var inputPath: String?
var localeIdentifier = "zh-CN"
var arguments = Array(CommandLine.arguments.dropFirst())
while !arguments.isEmpty {
  let name = arguments.removeFirst()
  guard !arguments.isEmpty else { fail("missing value for \(name)\n\(usage)", status: 2) }
  let value = arguments.removeFirst()
  switch name {
  case "--input": inputPath = value
  case "--locale": localeIdentifier = value.trimmingCharacters(in: .whitespaces)
  default: fail("unknown argument \(name)\n\(usage)", status: 2)
  }
}
guard let path = inputPath, !path.isEmpty else { fail(usage, status: 2) }
if localeIdentifier.isEmpty { localeIdentifier = "zh-CN" }

let audioURL = URL(fileURLWithPath: path)
guard FileManager.default.isReadableFile(atPath: audioURL.path) else {
  fail("cannot read audio file \(audioURL.path)")
}
do {
  let file = try AVAudioFile(forReading: audioURL)
  if file.length == 0 { fail("audio file \(audioURL.path) holds no sound") }
} catch {
  fail("cannot open audio file \(audioURL.path): \(error.localizedDescription)")
}

func speechAuthorization() -> SFSpeechRecognizerAuthorizationStatus {
  let current = SFSpeechRecognizer.authorizationStatus()
  if current != .notDetermined { return current }
  var answer = current
  let answered = DispatchSemaphore(value: 0)
  // The answer arrives on a queue of the framework's, not on this (waiting) main thread.
  SFSpeechRecognizer.requestAuthorization { status in
    answer = status
    answered.signal()
  }
  if answered.wait(timeout: .now() + authorizationTimeoutSeconds) == .timedOut {
    fail("no answer to the speech recognition permission request")
  }
  return answer
}

switch speechAuthorization() {
case .authorized:
  break
case .denied:
  fail(
    "speech recognition permission denied; allow it under System Settings > Privacy & Security > Speech Recognition"
  )
case .restricted:
  fail("speech recognition is restricted on this Mac")
case .notDetermined:
  fail("speech recognition permission was not granted")
@unknown default:
  fail("speech recognition permission is in an unknown state")
}

guard let recognizer = SFSpeechRecognizer(locale: Locale(identifier: localeIdentifier)) else {
  fail("speech recognition does not support the locale \(localeIdentifier)")
}
guard recognizer.isAvailable else {
  fail("speech recognition for \(localeIdentifier) is not available right now")
}
// Results are delivered on the main queue by default, which is blocked waiting for them.
recognizer.queue = OperationQueue()

let request = SFSpeechURLRecognitionRequest(url: audioURL)
request.shouldReportPartialResults = false
if #available(macOS 10.15, *), recognizer.supportsOnDeviceRecognition {
  // Keeps the audio on this machine.
  request.requiresOnDeviceRecognition = true
}

final class Outcome {
  private let lock = NSLock()
  private var settled = false
  private(set) var transcript: String?
  private(set) var failure: String?
  let finished = DispatchSemaphore(value: 0)

  func settle(transcript: String?, failure: String?) {
    lock.lock()
    defer { lock.unlock() }
    if settled { return }
    settled = true
    self.transcript = transcript
    self.failure = failure
    finished.signal()
  }
}

// How the recogniser reports audio in which it heard no speech: no words, not a failure.
let noSpeechErrorDomain = "kAFAssistantErrorDomain"
let noSpeechErrorCode = 1110

let outcome = Outcome()
let task = recognizer.recognitionTask(with: request) { result, error in
  if let result = result, result.isFinal {
    outcome.settle(transcript: result.bestTranscription.formattedString, failure: nil)
  } else if let error = error {
    let nsError = error as NSError
    if nsError.domain == noSpeechErrorDomain && nsError.code == noSpeechErrorCode {
      outcome.settle(transcript: "", failure: nil)
    } else {
      outcome.settle(transcript: nil, failure: error.localizedDescription)
    }
  }
}

if outcome.finished.wait(timeout: .now() + recognitionTimeoutSeconds) == .timedOut {
  task.cancel()
  fail("speech recognition did not finish within \(Int(recognitionTimeoutSeconds)) seconds")
}
if let failure = outcome.failure {
  fail("speech recognition failed: \(failure)")
}
let text = (outcome.transcript ?? "").trimmingCharacters(in: .whitespacesAndNewlines)
if !text.isEmpty {
  FileHandle.standardOutput.write((text + "\n").data(using: .utf8)!)
}
exit(0)
