// The core plug-ins end to end: window, webview, image, menu and resources commands called from a
// page of the real development build under Xvfb.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace {

using nlohmann::json;

// One script makes all the calls in a single run, and later calls use what earlier ones made: the
// resource ids of the images and menus, and the window as the calls before left it. The order
// therefore matters. The window queries come before a menu bar moves the web view, and the raw
// image is closed at the very end because the menu takes it as an icon.
TEST(CoreEndToEnd, WindowWebviewImageMenuAndResources) {
  e2e::Session session;
  // The script asks for "picture.png" relative to baseDir 16, which stands for this cache
  // directory, so the name and the place must agree with the from_path call.
  const auto picture = session.app_cache() / "picture.png";
  e2e::Options options;
  options.script = R"(
    // Window and web view queries.
    results.innerSize = await call('plugin:window|inner_size', {});
    results.outerSize = await call('plugin:window|outer_size', {});
    results.scale = await call('plugin:window|scale_factor', {});
    results.title = await call('plugin:window|title', {});
    results.windows = await call('plugin:window|get_all_windows', {});
    results.visible = await call('plugin:window|is_visible', {});
    results.resizable = await call('plugin:window|is_resizable', {});
    results.fullscreen = await call('plugin:window|is_fullscreen', {});
    results.minimized = await call('plugin:window|is_minimized', {});
    results.monitors = await call('plugin:window|available_monitors', {});
    results.current = await call('plugin:window|current_monitor', {});
    results.atPoint = await call('plugin:window|monitor_from_point', { x: 10, y: 10 });
    results.offScreen = await call('plugin:window|monitor_from_point', { x: 50000, y: 50000 });
    results.cursor = await call('plugin:window|cursor_position', {});
    results.theme = await call('plugin:window|theme', {});
    results.activity = await call('plugin:window|activity_name', {});
    results.unknownWindow = await call('plugin:window|inner_size', { label: 'other' });
    results.toggleMaximize = await call('plugin:window|internal_toggle_maximize', {});
    results.close = await call('plugin:window|close', {});
    results.setTitle = await call('plugin:window|set_title', { value: 'x' });
    results.webviews = await call('plugin:webview|get_all_webviews', {});
    results.webviewSize = await call('plugin:webview|webview_size', {});
    results.webviewPosition = await call('plugin:webview|webview_position', {});
    results.print = await call('plugin:webview|print', {});

    const heightBefore = window.innerHeight;
    results.devtools = await call('plugin:webview|internal_toggle_devtools', {});
    await sleep(500);
    results.devtoolsKeptHeight = window.innerHeight === heightBefore;
    results.webviewSizeAfterDevtools = await call('plugin:webview|webview_size', {});

    // Images: a PNG drawn by the page, raw pixels, and a file.
    const canvas = document.createElement('canvas');
    canvas.width = 3; canvas.height = 2;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#ff0000'; ctx.fillRect(0, 0, 1, 2);
    ctx.fillStyle = '#00ff00'; ctx.fillRect(1, 0, 1, 2);
    ctx.fillStyle = '#0000ff'; ctx.fillRect(2, 0, 1, 2);
    const drawn = Array.from(ctx.getImageData(0, 0, 3, 2).data);
    const png = Uint8Array.from(atob(canvas.toDataURL('image/png').split(',')[1]), (c) => c.charCodeAt(0));
    const fromBytes = await call('plugin:image|from_bytes', png);
    results.fromBytes = fromBytes;
    results.imageSize = await call('plugin:image|size', { rid: fromBytes.ok });
    const pixels = await call('plugin:image|rgba', { rid: fromBytes.ok });
    results.rgbaIsBytes = pixels.ok instanceof Uint8Array;
    results.rgbaMatches = JSON.stringify(Array.from(pixels.ok || [])) === JSON.stringify(drawn);
    const raw = await call('plugin:image|new', { rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1 });
    results.rawId = raw.ok;
    results.rawRgba = Array.from((await call('plugin:image|rgba', { rid: raw.ok })).ok || []);
    results.fromPath = await call('plugin:image|from_path', { path: 'picture.png', options: { baseDir: 16 } });
    results.fromPathOutside = await call('plugin:image|from_path', { path: '/etc/passwd' });
    results.badImage = await call('plugin:image|from_bytes', new Uint8Array([1, 2, 3]));

    // A menu built by the page and queried.
    const menu = await call('plugin:menu|new', { kind: 'Menu', options: { id: 'page-menu', items: [
      { id: 'save', text: 'Save', accelerator: 'CmdOrCtrl+S' },
      { kind: 'Check', id: 'spell', text: 'Spelling', checked: true },
      { kind: 'Icon', id: 'logo', text: 'Logo', icon: raw.ok },
      { kind: 'Predefined', item: 'Separator' },
      { kind: 'Submenu', id: 'more', text: 'More', items: [{ kind: 'Predefined', item: 'Copy' }] },
    ] } });
    results.menu = menu;
    const items = await call('plugin:menu|items', { rid: menu.ok.rid });
    results.items = items;
    const save = items.ok[0].rid, spell = items.ok[1].rid;
    results.text = await call('plugin:menu|text', { rid: save });
    results.setText = await call('plugin:menu|set_text', { rid: save, text: 'Save as…' });
    results.textAfter = await call('plugin:menu|text', { rid: save });
    results.enabled = await call('plugin:menu|is_enabled', { rid: save });
    await call('plugin:menu|set_enabled', { rid: save, enabled: false });
    results.enabledAfter = await call('plugin:menu|is_enabled', { rid: save });
    results.checked = await call('plugin:menu|is_checked', { rid: spell });
    await call('plugin:menu|set_checked', { rid: spell, checked: false });
    results.checkedAfter = await call('plugin:menu|is_checked', { rid: spell });
    results.get = await call('plugin:menu|get', { rid: menu.ok.rid, id: 'more' });
    results.appMenu = await call('plugin:menu|set_as_app_menu', { rid: menu.ok.rid });

    // Attached as the window's menu bar the web view moves down; a second menu replaces the first.
    results.windowMenu = await call('plugin:menu|set_as_window_menu', { rid: menu.ok.rid });
    await sleep(300);
    results.webviewPositionWithBar = await call('plugin:webview|webview_position', {});
    const other = await call('plugin:menu|create_default', {});
    results.replaced = await call('plugin:menu|set_as_window_menu', { rid: other.ok.rid });
    await call('plugin:menu|set_text', { rid: save, text: 'changed while shown' });
    results.stillAnswers = await call('plugin:window|title', {});
    results.popup = await call('plugin:menu|popup', { rid: menu.ok.rid, at: { x: 100, y: 100 } });

    results.closeImage = await call('plugin:resources|close', { rid: raw.ok });
    results.closedSize = await call('plugin:image|size', { rid: raw.ok });
    results.closeAgain = await call('plugin:resources|close', { rid: raw.ok });
  )";
  // A 1x1 PNG (opaque white) for from_path.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0xdc,
      0xcc, 0x59, 0xe7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // An ofstream creates the file but not its directories, and a failed open would go unnoticed
  // here and appear later as a failed from_path.
  std::filesystem::create_directories(session.app_cache());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the application starts. sizeof gives the byte count because kPng is an
  // array and not a pointer.
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);

  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  // Guards every lookup below. A script that threw halfway leaves the later keys unset, and the
  // const r has no fallback for a missing key.
  ASSERT_FALSE(r.contains("__exception")) << r.dump(2);

  EXPECT_EQ(r["innerSize"], json({{"ok", {{"width", 1440}, {"height", 900}}}})) << out.log;
  // Just a lower bound, as the width of the window's frame depends on the window manager and may
  // be zero.
  EXPECT_GE(r["outerSize"]["ok"]["width"].get<int>(), 1440);
  // Numbers are compared by value, so an answer of 1.0 equals 1 here.
  EXPECT_EQ(r["scale"], json({{"ok", 1}}));
  EXPECT_EQ(r["title"], json({{"ok", "Quendra"}}));
  EXPECT_EQ(r["windows"], json({{"ok", {"main"}}}));
  EXPECT_EQ(r["visible"], json({{"ok", true}}));
  EXPECT_EQ(r["resizable"], json({{"ok", true}}));
  EXPECT_EQ(r["fullscreen"], json({{"ok", false}}));
  EXPECT_EQ(r["minimized"], json({{"ok", false}}));
  // An assertion, because the next lines read element 0, which an empty list does not have.
  ASSERT_EQ(r["monitors"]["ok"].size(), 1u) << r["monitors"].dump();
  // The size of the virtual screen that the run is given. Another Xvfb screen size would fail here
  // and not in the window checks.
  EXPECT_EQ(r["monitors"]["ok"][0]["size"], json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(r["monitors"]["ok"][0]["scaleFactor"], 1);
  EXPECT_EQ(r["current"]["ok"], r["monitors"]["ok"][0]);
  // The point (10, 10) lies inside the 1920 by 1080 screen, so the answer is the same object as
  // the one in the list.
  EXPECT_EQ(r["atPoint"]["ok"], r["monitors"]["ok"][0]);
  // A point that no monitor covers is answered with null and not with an error.
  EXPECT_EQ(r["offScreen"], json({{"ok", nullptr}}));
  // The test never places the pointer, so it checks that a position comes back and leaves the
  // value open.
  EXPECT_TRUE(r["cursor"]["ok"].contains("x")) << r["cursor"].dump();
  // The theme follows the settings of the machine, so both names pass, but an error or null does
  // not.
  EXPECT_TRUE(r["theme"] == json({{"ok", "light"}}) || r["theme"] == json({{"ok", "dark"}})) << r["theme"].dump();
  EXPECT_EQ(r["activity"], json({{"err", "activity_name is not available on Linux"}}));
  // A label can name another window than the caller's. An unknown one gives an error and does not
  // fall back to the calling window.
  EXPECT_EQ(r["unknownWindow"], json({{"err", "window other not found"}}));
  EXPECT_EQ(r["toggleMaximize"], json({{"ok", nullptr}}));
  // Must be refused for the rest of the script to run at all, since closing the main window would
  // take the page with it.
  EXPECT_EQ(r["close"], json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  // The title is asked again near the end of the script, as stillAnswers, and is still "Quendra"
  // there, so the refused call changed nothing.
  EXPECT_EQ(r["setTitle"], json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  // The additional pair of braces makes the object the single element of an array. Without it the
  // expected value would be the bare object.
  EXPECT_EQ(r["webviews"], json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));
  // Asked after the maximize toggle, so the toggle must leave the web view at 1440 by 900 in this
  // setup.
  EXPECT_EQ(r["webviewSize"], json({{"ok", {{"width", 1440}, {"height", 900}}}}));
  // The starting point for the menu bar check further down: with no bar the web view begins at the
  // top left corner of the window.
  EXPECT_EQ(r["webviewPosition"], json({{"ok", {{"x", 0}, {"y", 0}}}}));
  EXPECT_EQ(r["print"], json({{"err", "Command plugin:webview|print not allowed by ACL"}}));
  EXPECT_EQ(r["devtools"], json({{"ok", nullptr}}));
  // Compared half a second after the toggle. Developer tools docked inside the window would take
  // height from the page, so an equal innerHeight means that they did not.
  EXPECT_EQ(r["devtoolsKeptHeight"], true);
  EXPECT_EQ(r["webviewSizeAfterDevtools"], r["webviewSize"]);

  EXPECT_TRUE(r["fromBytes"]["ok"].is_number()) << r["fromBytes"].dump();
  EXPECT_EQ(r["imageSize"], json({{"ok", {{"width", 3}, {"height", 2}}}}));
  EXPECT_EQ(r["rgbaIsBytes"], true);
  // The page draws three opaque columns, encodes them as PNG and compares the decoded pixels with
  // its own getImageData: 3 x 2 x 4 = 24 bytes. PNG loses nothing, and full opacity avoids the
  // rounding that partly transparent pixels can suffer in a canvas.
  EXPECT_EQ(r["rgbaMatches"], true);
  // Two pixels of four bytes each, returned in the order given. The alpha values 4 and 8 are
  // nearly transparent, so a step that multiplied the colours by alpha would change the numbers.
  EXPECT_EQ(r["rawRgba"], json({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(r["fromPath"]["ok"].is_number()) << r["fromPath"].dump();
  // An absolute path without a base directory is checked against the page's file grants, and the
  // refusal names the path.
  EXPECT_EQ(r["fromPathOutside"], json({{"err", "forbidden path: /etc/passwd"}}));
  // rfind with position 0 tests for the prefix. The rest of the text describes the decoding error
  // and is left open.
  EXPECT_EQ(r["badImage"]["err"].get<std::string>().rfind("failed to decode image: ", 0), 0u) << r["badImage"].dump();

  EXPECT_EQ(r["menu"]["ok"]["id"], "page-menu");
  // Five entries, with the separator and the submenu counted as one each and the "Copy" inside the
  // submenu not counted. The script relies on this order when it takes items 0 and 1 as "Save" and
  // "Spelling".
  ASSERT_EQ(r["items"]["ok"].size(), 5u) << r["items"].dump();
  EXPECT_EQ(r["items"]["ok"][1]["kind"], "Check");
  EXPECT_EQ(r["text"], json({{"ok", "Save"}}));
  EXPECT_EQ(r["setText"], json({{"ok", nullptr}}));
  // The new text ends in the single character "…", so the text must pass through the shell and
  // back as UTF-8 without loss.
  EXPECT_EQ(r["textAfter"], json({{"ok", "Save as…"}}));
  EXPECT_EQ(r["enabled"], json({{"ok", true}}));
  // set_enabled has no result of its own in the report; its effect is seen here, where true has
  // become false. The check mark is tested in the same way below.
  EXPECT_EQ(r["enabledAfter"], json({{"ok", false}}));
  EXPECT_EQ(r["checked"], json({{"ok", true}}));
  EXPECT_EQ(r["checkedAfter"], json({{"ok", false}}));
  // Looked up by the id "more" that the page gave, where the other item calls use resource ids.
  EXPECT_EQ(r["get"]["ok"]["kind"], "Submenu");
  EXPECT_EQ(r["appMenu"], json({{"err", "application menus are not available on Linux"}}));
  EXPECT_EQ(r["windowMenu"], json({{"ok", nullptr}}));
  // Measured 300 ms after the menu was attached, so that the window has laid itself out. The
  // height of the bar depends on theme and font, hence just a value above zero.
  EXPECT_GT(r["webviewPositionWithBar"]["ok"]["y"].get<int>(), 0) << r["webviewPositionWithBar"].dump();
  // Setting a menu gives back the one it replaces, here the page's own menu, whose handles the
  // script goes on using.
  EXPECT_EQ(r["replaced"]["ok"]["id"], "page-menu");
  // The call before it changes an item of the menu that has just been taken off the window. An
  // answer here shows that the shell survived that.
  EXPECT_EQ(r["stillAnswers"], json({{"ok", "Quendra"}}));
  // The menu shown as a popup is the replaced one, so leaving the menu bar does not make a menu
  // unusable.
  EXPECT_EQ(r["popup"], json({{"ok", nullptr}}));

  EXPECT_EQ(r["closeImage"], json({{"ok", nullptr}}));
  // The id is a number, so dump() adds no quotes: id 7 gives "resource id 7 is invalid".
  const std::string gone = "resource id " + r["rawId"].dump() + " is invalid";
  EXPECT_EQ(r["closedSize"], json({{"err", gone}}));
  // Closing twice is an error and not silently accepted, with the same text as any other use of a
  // closed id.
  EXPECT_EQ(r["closeAgain"], json({{"err", gone}}));
}

}  // namespace
