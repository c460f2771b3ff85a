// Pool rows count reports from every client at once: the hit count is
// raised by one INSERT ... ON DUPLICATE KEY UPDATE on the unique process_key,
// so concurrent reports of one process all count, and two first reports of
// a new process end in one row (the second one updates what the first
// inserted) instead of failing on the unique index.
#include "handlers/app_policy.h"

#include <set>

#include "auth/auth.h"
#include "db/active_class.h"
#include "db/exam_active.h"
#include "db/orm.h"
#include "handlers/common.h"
#include "handlers/monitoring_common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"
#include "util/timefmt.h"
#include "util/unicode.h"

namespace tolvane::handlers {

// withBaseKeywords appends this list verbatim, and it never passes through normalizeKeywordCSV.
// Its mixed case ("Xorg", "mDNSResponder") and its repeated entries therefore reach clients
// exactly as written. It is one comma-separated text with no space after any comma, while single
// entries may contain inner spaces, such as "system events".
const std::string_view baseAllowedKeywords =
    "explorer.exe,taskmgr.exe,cmd.exe,powershell.exe,conhost.exe,client.exe,tolvane_v1.0.exe,tolvane.exe,"
    "wails.exe,msedgewebview2.exe,code.exe,cursor.exe,windsurf.exe,goland.exe,goland64.exe,idea64.exe,"
    "clion64.exe,webstorm64.exe,pycharm64.exe,rider64.exe,studio64.exe,eclipse.exe,sublime_text.exe,"
    "notepad++.exe,devenv.exe,git-bash.exe,bash.exe,chsime.exe,ctfmon.exe,unikey.exe,unikeyvnt.exe,"
    "gotiengviet.exe,openkey.exe,openkey64.exe,applicationframehost.exe,dwm.exe,csrss.exe,consent.exe,"
    "finder,dock,windowserver,loginwindow,systemuiserver,controlcenter,notificationcenter,spotlight,"
    "vietnamese,pboard,securityagent,keychain,coreaudiod,terminal,iterm,iterm2,zsh,sh,osascript,"
    "system events,gnome-shell,mutter,xwayland,xorg,plasmashell,hyprland,sway,waybar,rofi,gdm3,sddm,"
    "lightdm,gnome-terminal,ptyxis,konsole,fcitx5,fcitx,ibus-daemon,ibus-x11,ibus-,dbus-daemon,systemd,"
    "nm-applet,blueman-applet,kdeconnectd,shellexperiencehost.exe,startmenuexperiencehost.exe,"
    "searchhost.exe,searchapp.exe,searchindexer.exe,sihost.exe,taskhostw.exe,taskbar.exe,lockapp.exe,"
    "logonui.exe,winlogon.exe,userinit.exe,runtimebroker.exe,backgroundtaskhost.exe,wwahost.exe,"
    "microsoftedgecp.exe,textinputhost.exe,chsime.exe,imetip.exe,imecmnt.exe,googlepinyin.exe,baidu.exe,"
    "credentialuibroker.exe,smartscreen.exe,securityhealthsystray.exe,securityhealthservice.exe,"
    "wscsvc.exe,msseces.exe,msmpeng.exe,nisSrv.exe,notificationplatformcontroller,systemsettings.exe,"
    "settingssynchostservice.exe,settingssynchost.exe,regsvc.exe,spoolsv.exe,tabtip.exe,tabtip32.exe,"
    "onedrive.exe,onedriveupdater.exe,narrator.exe,magnify.exe,osk.exe,audiodg.exe,sndvol.exe,"
    "cmediaaudiocontrolpanel.exe,wuauclt.exe,musnotifyicon.exe,windowsstore.exe,winstore.app.exe,"
    "nvdisplay.container.exe,nvcontainer.exe,nvinject.exe,nvtelemetrycontainer.exe,nvvsvc.exe,"
    "nvspcaps64.exe,geforce experience.exe,radeonsoftware.exe,amddvr.exe,igfxtray.exe,igfxem.exe,"
    "igfxhk.exe,hkcmd.exe,atk hub.exe,atkex.exe,asusoptimization.exe,avastui.exe,avgui.exe,mbam.exe,"
    "mbamtray.exe,bdagent.exe,uiseagnt.exe,eguiproxy.exe,resmon.exe,perfmon.exe,mmc.exe,pwsh.exe,"
    "windowsterminal.exe,wt.exe,mintty.exe,wsl.exe,wslhost.exe,launchpad,mission control,exposé,"
    "universalaccessd,accessibilityuiagent,inputmethodkit,ibus,hiragana kakomi input,kinput2,squirrel,"
    "scim,kotoeri,pinyin - simplified,zhuyin - traditional,abc,keychainservicesagent,trustd,"
    "opendirectoryd,authorizationhost,securityd,biometricd,touchidd,audioundockhelper,audio midi setup,"
    "noiseremoval,networkd,nesessionmanager,scutil,configd,mDNSResponder,mds,mds_stores,mdworker,"
    "mdworker_shared,bird,cloudd,com.apple.icloud,cloudphotod,nsurlsessiond,system preferences,"
    "system settings,software update,app store,screensaver engine,screensharingd,com.apple.screensaver,"
    "colorsyncd,colorsync utility,nightshift,display menu,printingproxy,cupsd,crashreporter,diagnosticsd,"
    "spindump,reportmemoryexception,webkit,com.apple.webkit,com.apple.webkit.networking,applescriptkit,"
    "applescript runner,rustdesk,anydesk,teamviewer,screen sharing,wezterm,kitty,alacritty,hyper,git,"
    "git-credential-manager,git-credential-osxkeychain,github desktop,sourcetree,fork,docker,"
    "docker desktop,com.docker,mutter-x11-fram,xorg,Xorg,x11,kwin_wayland,kwin_x11,wayfire,river,labwc,"
    "openbox,i3,i3bar,awesome,bspwm,xfwm4,marco,compiz,picom,compton,wl-paste,wl-copy,wlr-randr,kanshi,"
    "wlsunset,gammastep,swaylock,swayidle,swaybg,swaync,eww,ags,wofi,fuzzel,tofi,dmenu,bemenu,gdm,lxdm,"
    "slim,greetd,gnome-session-bi,lxsession,startx,xinit,gnome-terminal-,foot,xfce4-terminal,tilix,"
    "terminator,urxvt,rxvt,sakura,st,fish,dash,ksh,fcitx-,uim,sogou-qimpanel,gcin,kimpanel,gjs,gsd-,"
    "goa-identity-ser,evolution-,gnome-keyring-d,gnome-keyring,polkit-gnome-au,polkitd,gnome-settings-d,"
    "gnome-initial-se,gnome-control-ce,gvfsd,gvfsd-,tracker-miner-,tracker3,zeitgeist,zeitgeist-,"
    "accounts-daemon,colord,power-profiles-,fprintd,fwupd,udisksd,upowerd,packagekitd,nm-dispatcher,"
    "at-spi,at-spi-bus-laun,at-spi2-registr,dbus-launch,snapd-,snapd,nm-tray,network-manager-,"
    "blueman-tray,blueman-manager,kdeconnect-indi,dunst,mako,notify-osd,xfce4-notifyd,fnott,"
    "lxqt-policykit-,xfce-polkit,mate-polkit,pkttyagent,copyq,clipit,xclip,xsel,clipman,greenclip,glycin,"
    "zenity,yad,kdialog,webkit2gtk,WebKitWebProcess,WebKitNetworkPro,rustdesk-bin,remmina,clion,webstorm,"
    "pycharm,rider,studio,tolvane_v1.0";

namespace {

using models::AppPoolEntry;

// The parameters, in order, are created_at, updated_at, process_name, process_key, window_title,
// keyword, last_seen_at, last_student_rk_id and last_class_rk_id; a new row starts at hit_count 1.
// On a repeat, created_at and keyword keep their first values, and a class id of 0 or less keeps
// the stored class. For example, a row at hit_count 4 with class 7, reported with class 0, becomes
// hit_count 5 with class 7 still set.
constexpr const char* kUpsertPool =
    "INSERT INTO app_pool (created_at, updated_at, process_name, process_key, window_title, keyword, hit_count,"
    " last_seen_at, last_student_rk_id, last_class_rk_id) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " hit_count = COALESCE(hit_count, 0) + 1,"
    " last_seen_at = VALUES(last_seen_at),"
    " window_title = VALUES(window_title),"
    " process_name = VALUES(process_name),"
    " last_student_rk_id = VALUES(last_student_rk_id),"
    " last_class_rk_id = IF(VALUES(last_class_rk_id) > 0, VALUES(last_class_rk_id), last_class_rk_id),"
    " updated_at = VALUES(updated_at)";

// This is the reason in the exit answer when the class has a keyword list but no active timetable
// row holds the current minute.
constexpr const char* kOutsideSchedule = "Hiện tại ngoài giờ học theo lịch đã cài đặt.";
// This is the reason in the exit answer when the class has no row or its stored keywords trim to
// nothing; in that case the timetable is not read at all.
constexpr const char* kNotConfigured = "Lớp chưa được xét danh sách ứng dụng được phép.";

// A valid staff token in "Authorization: Bearer <token>".
bool HasStaffToken(const http::Context& ctx) {
  const std::string& header = ctx.header("Authorization");
  // The prefix test is case-sensitive and needs the single space, so "bearer x" or a bare "Bearer"
  // counts as no token.
  if (header.rfind("Bearer ", 0) != 0) return false;
  try {
    // Offset 7 skips exactly "Bearer ". The parsed result is discarded, and only whether
    // ParseToken throws decides the answer.
    auth::ParseToken(util::TrimSpace(std::string_view(header).substr(7)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Some active row of the class is on today's timetable day and its window
// holds the current minute.
bool ClassInSchedule(db::DB& db, std::int64_t cls) {
  std::vector<models::ClassSchedule> rows;
  try {
    // A failed read counts as outside the timetable, so the caller then sends the exit answer and
    // clears is_studying.
    rows = db::From<models::ClassSchedule>(db).Where("class_rk_id = ?", {cls}).Find();
  } catch (const std::exception&) {
    return false;
  }
  // The time is read once so that every row is compared against the same day and minute.
  const LocalMinute now = LocalMinuteOf(clock::Now());
  for (const auto& r : rows)
    if (r.is_active && r.day_of_week == now.day && WindowHolds(r.start_time, r.end_time, now.minute)) return true;
  return false;
}

// limit as a base-10 integer in 1..200, else 50.
std::int64_t PoolLimit(const http::Context& ctx) {
  auto limit = ParseInt(ctx.query("limit"));
  // Out-of-range values fall back to 50 instead of being clamped: limit=500 or limit=0 both give
  // 50, while limit=200 gives 200.
  return limit && *limit > 0 && *limit <= 200 ? *limit : 50;
}

}  // namespace

std::string withBaseKeywords(std::string_view keywords) {
  // An empty class text yields the base list alone, without a leading comma.
  if (keywords.empty()) return std::string(baseAllowedKeywords);
  std::string out;
  // Reserving the exact final length lets the two appends run without reallocation.
  out.reserve(keywords.size() + 1 + baseAllowedKeywords.size());
  // The caller's text keeps its own separators, and only a bare comma joins it to the base list:
  // "zalo, chrome" becomes "zalo, chrome,explorer.exe,...".
  out.append(keywords);
  out += ',';
  out.append(baseAllowedKeywords);
  return out;
}

std::string normalizeKeywordCSV(std::string_view text) {
  // std::less<> makes the set transparent. It removes duplicates by their folded form, so
  // "Code.exe" and "code.EXE" count as one piece.
  std::set<std::string, std::less<>> seen;
  std::string out;
  size_t from = 0;
  // Using <= gives the piece after the last comma (or the whole text, when there is no comma) its
  // turn. An empty text runs once with an empty piece and returns "".
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    // With no further comma the piece runs to the end, and from then moves past size(), which ends
    // the loop.
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = util::FoldKey(text.substr(from, comma - from));
    // For example, " Code.exe,code.EXE,, zalo " gives "code.exe, zalo": the repeat and the empty
    // piece are dropped.
    if (!piece.empty() && seen.insert(piece).second) {
      if (!out.empty()) out += ", ";
      out += piece;
    }
    from = comma + 1;
  }
  return out;
}

// Reports are pooled by this folded form, so "Chrome.exe" and " chrome.exe" land on the same
// process_key.
std::string processKey(std::string_view name) { return util::FoldKey(name); }

std::string processKeyword(std::string_view name) {
  std::string key = processKey(name);
  // The key is already folded, so ".EXE" matches too: "Code.EXE" gives "code". A name of just
  // ".exe" gives "", which ReportBlockedAppHandler rejects.
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".exe") == 0) key.resize(key.size() - 4);
  return key;
}

http::Handler GetAllowedAppsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // A path rkId that ParseInt rejects gets 400 before any database read.
    auto path_cls = ParseInt(ctx.param("rkId"));
    if (!path_cls) return ctx.Error(400, "Invalid class rkId");
    // A missing or unparsable studentId becomes 0, which skips both the exam lookup and the switch
    // to the active class.
    const std::int64_t student = ParseInt(ctx.query("studentId")).value_or(0);

    std::int64_t cls = *path_cls;
    if (student > 0) {
      // An active exam wins over everything below. The room's list plus the base list is sent with
      // no timetable check, no staff view and no is_studying update, and classRkId stays the path
      // value. An empty room list sends the base list alone.
      if (auto exam = db::FindActiveExamForStudent(db, student)) {
        return ctx.JSON(200, {{"classRkId", *path_cls},
                              {"keywords", withBaseKeywords(util::TrimSpaceUnicode(exam->Room.allowed_apps))},
                              {"exit", false},
                              {"examMode", true},
                              {"examRoomId", exam->Room.id}});
      }
      // When the student's active class is positive, it replaces the path class for the lookup,
      // the schedule check, the update and every answer below.
      if (std::int64_t active = db::FindActiveClassForStudent(db, student); active > 0) cls = active;
    }

    std::optional<models::ClassAllowedApp> row;
    try {
      // A read failure leaves row empty and is handled like a class without a list.
      row = db::From<models::ClassAllowedApp>(db).Where("class_rk_id = ?", {cls}).First();
    } catch (const std::exception&) {
    }
    const std::string keywords = row ? util::TrimSpaceUnicode(row->keywords) : "";
    const bool configured = !keywords.empty();

    // Staff get the stored text untrimmed, without the base list or an exit flag. Their reads
    // never reach the schedule check and never touch is_studying.
    if (HasStaffToken(ctx)) return ctx.JSON(200, {{"classRkId", cls}, {"keywords", row ? row->keywords : ""}});

    // Clients get keywords only when a non-empty list exists and the timetable also holds the
    // current minute.
    if (configured && ClassInSchedule(db, cls))
      return ctx.JSON(200, {{"classRkId", cls}, {"keywords", withBaseKeywords(keywords)}, {"exit", false}});

    // Outside the timetable (or without a list) the class is no longer being
    // taught. Only that column changes, and only when it was set, so a
    // concurrent write of the class's other columns is never undone.
    try {
      // The parameters follow the placeholders: the new value false, the update time, the class,
      // and the required current value true. A failed update is ignored, and the exit answer is
      // still sent.
      db.Exec("UPDATE classes SET is_studying = ?, updated_at = ? WHERE rk_id = ? AND is_studying = ?",
              {false, timefmt::TruncateToMillis(clock::Now()), cls, true});
    } catch (const std::exception&) {
    }
    // The exit answer carries empty keywords, and configured picks which of the two reasons is
    // sent.
    ctx.JSON(200, {{"classRkId", cls},
                   {"keywords", ""},
                   {"exit", true},
                   {"reason", configured ? kOutsideSchedule : kNotConfigured}});
  };
}

http::Handler SaveAllowedAppsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ParseInt(ctx.param("rkId"));
    // As in the read handler, a path rkId that ParseInt rejects gets 400.
    if (!cls) return ctx.Error(400, "Invalid class rkId");
    std::string keywords;
    if (!http::DecodeBody(ctx, {{"keywords", &keywords}})) return ctx.Error(400, "Invalid payload format");
    try {
      // Keywords are stored exactly as sent, neither trimmed nor normalized. A text that is empty
      // or only whitespace is accepted, and it makes GetAllowedAppsHandler answer kNotConfigured
      // for the class.
      db.Exec("INSERT INTO class_allowed_apps (class_rk_id, keywords) VALUES (?, ?)"
              " ON DUPLICATE KEY UPDATE keywords = VALUES(keywords)",
              {*cls, keywords});
    } catch (const std::exception& e) {
      // The database error text is returned in the 500 answer.
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"data", {{"classRkId", *cls}, {"keywords", keywords}}}});
  };
}

http::Handler ReportBlockedAppHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::int64_t student = 0;
    std::string process_name, window_title;
    if (!http::DecodeBody(ctx, {{"studentRkId", &student}, {"processName", &process_name}, {"windowTitle", &window_title}}))
      return ctx.Error(400, "Invalid payload format");
    // Only the process name is trimmed; window_title is stored as sent.
    const std::string name = util::TrimSpaceUnicode(process_name);
    if (student <= 0 || name.empty()) return ctx.Error(400, "studentRkId and processName are required");
    // Both values come from the trimmed name: " Code.EXE " gives key "code.exe" and keyword
    // "code".
    const std::string key = processKey(name), keyword = processKeyword(name);
    if (key.empty() || keyword.empty()) return ctx.Error(400, "Invalid processName");

    // A result of 0 or less leaves an existing row's class unchanged, through the IF in the
    // upsert.
    const std::int64_t cls = db::FindActiveClassForStudent(db, student);
    // One timestamp, truncated to milliseconds, serves created_at, updated_at and last_seen_at.
    const Time now = timefmt::TruncateToMillis(clock::Now());
    try {
      db.Exec(kUpsertPool, {now, now, name, key, window_title, keyword, now, student, cls});
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    std::optional<AppPoolEntry> row;
    try {
      // The upsert returns no row, so the row is read back by key, and ordering by id makes the
      // choice deterministic.
      row = db::From<AppPoolEntry>(db).Where("process_key = ?", {key}).Order("id ASC").First();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // Finding no row after a successful upsert answers 500.
    if (!row) return ctx.Error(500, "record not found");
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*row)}});
  };
}

http::Handler ListAppPoolHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // The trimmed search text is echoed back as q.
    const std::string q = util::TrimSpaceUnicode(ctx.query("q"));
    const std::int64_t limit = PoolLimit(ctx);
    std::vector<AppPoolEntry> rows;
    try {
      auto query = db::From<AppPoolEntry>(db);
      if (!q.empty()) {
        // The text is wrapped for a contains match on four columns; a % or _ inside q keeps its
        // LIKE meaning.
        const std::string like = "%" + q + "%";
        query.Where("keyword LIKE ? OR process_name LIKE ? OR window_title LIKE ? OR process_key LIKE ?",
                    {like, like, like, like});
      }
      // The most-reported processes come first, with ties broken by the most recent report.
      // Without q, the whole pool is ranked this way, up to limit rows.
      rows = query.Order("hit_count DESC, last_seen_at DESC").Limit(limit).Find();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // limit echoes the value actually used, e.g. 50 when the request asked for 500.
    ctx.JSON(200, {{"data", db::ToJSON(rows)}, {"q", q}, {"limit", limit}});
  };
}

}  // namespace tolvane::handlers
