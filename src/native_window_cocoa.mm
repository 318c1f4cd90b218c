#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <string>

#include "native_window.hpp"

// Built with automatic reference counting (-fobjc-arc).

@interface KestruneWindowDelegate : NSObject <NSWindowDelegate>
@property(nonatomic) BOOL closing;
@end

@implementation KestruneWindowDelegate

- (BOOL)windowShouldClose:(NSWindow*)sender {
  if (self.closing) return YES;
  NSAlert* question = [[NSAlert alloc] init];
  question.alertStyle = NSAlertStyleWarning;
  question.messageText = [NSString stringWithUTF8String:kestrune::CLOSE_QUESTION];
  question.informativeText = [NSString stringWithUTF8String:kestrune::CLOSE_DETAIL];
  [question addButtonWithTitle:[NSString stringWithUTF8String:kestrune::CLOSE_CONFIRM]];
  [question addButtonWithTitle:[NSString stringWithUTF8String:kestrune::CLOSE_CANCEL]];
  const BOOL confirmed = [question runModal] == NSAlertFirstButtonReturn;
  if (confirmed) self.closing = YES;
  return confirmed;
}

- (void)windowWillClose:(NSNotification*)notification {
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so the run loop returns at once.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

@end

namespace kestrune {
namespace {

NSString* ns_text(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

// Without a main menu the standard editing shortcuts do nothing: copying selected text needs
// an Edit menu whose items reach the web view through the responder chain.
NSMenu* edit_menu_bar() {
  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Edit"];
  [edit addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
  NSMenuItem* edit_item = [[NSMenuItem alloc] initWithTitle:@"Edit" action:nil keyEquivalent:@""];
  edit_item.submenu = edit;
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
  // The first item of the bar is the application menu, which the system titles itself.
  [bar addItem:[[NSMenuItem alloc] initWithTitle:@"" action:nil keyEquivalent:@""]];
  [bar addItem:edit_item];
  return bar;
}

void bring_to_front(NSApplication* app) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  // Replaced by -activate from macOS 14 on; this form works on every supported version.
  [app activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
}

}  // namespace

void show_native_window(const NativeWindowOptions& options) {
  @autoreleasepool {
    if (![NSThread isMainThread])
      throw NativeWindowUnavailable("the window can only be shown from the main thread");
    NSURL* url = [NSURL URLWithString:ns_text(options.url)];
    if (url == nil) throw NativeWindowUnavailable("not a URL: " + options.url);

    NSApplication* app = [NSApplication sharedApplication];
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    app.mainMenu = edit_menu_bar();

    const NSRect frame = NSMakeRect(0, 0, options.width, options.height);
    NSWindow* window = [[NSWindow alloc]
        initWithContentRect:frame
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    window.releasedWhenClosed = NO;
    window.title = ns_text(options.title);
    window.contentMinSize = NSMakeSize(options.min_width, options.min_height);
    KestruneWindowDelegate* delegate = [[KestruneWindowDelegate alloc] init];
    window.delegate = delegate;

    // WKWebView lets the user select page text unless the page itself forbids it.
    WKWebView* view = [[WKWebView alloc] initWithFrame:frame
                                         configuration:[[WKWebViewConfiguration alloc] init]];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    window.contentView = view;
    [view loadRequest:[NSURLRequest requestWithURL:url]];

    NSTimer* stop_check = nil;
    if (options.should_close) {
      const std::function<bool()> should_close = options.should_close;
      stop_check = [NSTimer timerWithTimeInterval:0.25
                                          repeats:YES
                                            block:^(NSTimer*) {
                                              if (!should_close()) return;
                                              delegate.closing = YES;
                                              // A close question that is shown gives way.
                                              if (NSApp.modalWindow != nil) [NSApp abortModal];
                                              [window close];
                                            }];
      // The common modes include the close question's modal loop.
      [[NSRunLoop currentRunLoop] addTimer:stop_check forMode:NSRunLoopCommonModes];
    }

    [window center];
    [window makeKeyAndOrderFront:nil];
    bring_to_front(app);
    [app run];
    [stop_check invalidate];
    window.delegate = nil;
  }
}

}  // namespace kestrune
