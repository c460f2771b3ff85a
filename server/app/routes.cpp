// The route table. Order matters: entries are matched in registration order,
// the first match wins, and the staff guard sits on "/api" right after the
// last public route, so a public route never meets it and every other /api
// request does. Routes of areas that are not built yet are listed where they
// belong, so that each area takes its place in the order.
#include "app/application.h"
#include "handlers/app_policy.h"
#include "handlers/app_templates.h"
#include "handlers/auth.h"
#include "handlers/chat.h"
#include "handlers/help_catalogues.h"
#include "handlers/schedules.h"
#include "handlers/session_logs.h"
#include "handlers/student_status.h"
#include "handlers/wifi_policy.h"
#include "http/context.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware/staff.h"

namespace tolvane::app {

void Application::RegisterRoutes() {
  using namespace handlers;
  http::Router& r = server_->router();
  db::DB& d = *db_;

  // Application-wide: recovery first, then cross-origin headers (preflight
  // requests are answered here, before any route or guard).
  r.Use(http::Recover());
  r.Use(http::Cors());

  // The socket endpoint sits behind its upgrade gate.
  r.Use("/ws", http::UpgradeGate());
  r.Get("/ws", [](http::Context& c) { c.UpgradeWebSocket(); }, {.inline_ok = true});

  auto api = r.Group("/api");

  // ---- public routes ----
  api.Post("/auth/provision", ProvisionStaffHandler(d, mail_));   // 1
  api.Post("/auth/login", LoginStaffHandler(d));                  // 2
  api.Post("/auth/forgot-password", ForgotPasswordHandler(d, mail_));  // 3
  api.Post("/auth/reset-password", ResetPasswordHandler(d));     // 4
  // 5   GET  /auth/github/callback
  api.Post("/student/sync-log", SyncStudentSessionLogHandler(d));  // 6
  api.Get("/student/status", GetStudentStatusHandler(d));  // 7
  api.Get("/student/wifi-policy", GetStudentWifiPolicyHandler(d));  // 8
  api.Post("/student/report-wifi", ReportWifiHandler(d));  // 9
  api.Post("/student/report-blocked-app", ReportBlockedAppHandler(d));  // 10
  api.Get("/student/chat/messages", StudentListChatHandler(d));  // 11
  api.Post("/student/chat/messages", StudentSendChatHandler(d));  // 12
  api.Get("/student/chat/conversations", StudentListChatConversationsHandler(d));  // 13
  // 14  GET  /student/exam
  // 15  GET  /student/exam/paper-files
  // 16  GET  /student/exam/download
  // 17  POST /student/exam/submit
  api.Get("/classes/:rkId/allowed-apps", GetAllowedAppsHandler(d));  // 18
  api.Get("/health", [](http::Context& c) { c.JSON(200, {{"ok", true}}); }, {.inline_ok = true});  // 19
  api.Get("/public/app-downloads", ListAppDownloadsPublicHandler(d));  // 20
  api.Get("/public/guide-links", ListGuideLinksPublicHandler(d));      // 21
  api.Get("/public/app-guides", ListAppGuidesPublicHandler(d));        // 22

  // ---- the staff guard ----
  api.Use(middleware::RequireStaff());

  // ---- staff routes ----
  api.Get("/auth/me", MeStaffHandler(d));                      // 23
  api.Post("/auth/change-password", ChangePasswordHandler(d));  // 24
  // 25  GET    /auth/github/authorize
  // 26  GET    /auth/github/status
  // 27  GET    /auth/github/repos
  // 28  POST   /auth/github/repos/bulk-delete
  // 29  DELETE /auth/github
  // 30  GET    /stats
  // 31  GET    /classes
  api.Get("/classes/schedules", ListActiveSchedulesHandler(d));  // 32
  // 33  GET    /classes/:rkId
  // 34  PATCH  /classes/:rkId/studying
  // 35  GET    /classes/:rkId/students
  // 36  GET    /students
  // 37  POST   /sync/classes/start
  // 38  GET    /sync/classes/status
  // 39  POST   /sync/students/start
  // 40  GET    /sync/students/status
  api.Get("/classes/:rkId/schedule", GetClassScheduleHandler(d));  // 41
  api.Post("/classes/:rkId/schedule", SaveClassScheduleHandler(d));  // 42
  api.Delete("/classes/:rkId/schedule", DeleteClassScheduleHandler(d));  // 43
  api.Post("/classes/:rkId/allowed-apps", SaveAllowedAppsHandler(d));  // 44
  api.Get("/app-pool", ListAppPoolHandler(d));  // 45
  api.Get("/app-templates", ListAppTemplatesHandler(d));  // 46
  api.Post("/app-templates", CreateAppTemplateHandler(d));  // 47
  api.Patch("/app-templates/:id", UpdateAppTemplateHandler(d));  // 48
  api.Delete("/app-templates/:id", DeleteAppTemplateHandler(d));  // 49
  api.Get("/wifi-pool", ListWifiPoolHandler(d));  // 50
  api.Get("/network/accepted-wifis", ListAcceptedWifisHandler(d));  // 51
  api.Post("/network/accepted-wifis", SaveAcceptedWifisHandler(d));  // 52
  api.Post("/network/accepted-wifis/add", AddAcceptedWifiHandler(d));  // 53
  api.Delete("/network/accepted-wifis/:id", DeleteAcceptedWifiHandler(d));  // 54
  api.Get("/classes/:rkId/session-logs", ListClassSessionLogsHandler(d));  // 55
  api.Get("/classes/:rkId/online-students", GetOnlineStudentsHandler());  // 56
  api.Get("/classes/:rkId/schedule-conflicts", GetClassScheduleConflictsHandler(d));  // 57
  // 58  GET    /classes/:rkId/courses
  api.Post("/classes/:rkId/schedule/apply-template", ApplyScheduleTemplateHandler(d));  // 59
  // 60  GET    /classes/:rkId/attendance
  // 61  GET    /classes/:rkId/attendance/shifts
  // 62  PUT    /classes/:rkId/attendance/status
  // 63  PUT    /classes/:rkId/attendance/bulk-status
  // 64  POST   /classes/:rkId/attendance/push-qldt
  api.Get("/chat/students", SearchChatStudentsHandler(d));  // 65
  api.Get("/chat/conversations", ListChatConversationsHandler(d));  // 66
  api.Get("/chat/messages/:studentRkId", ListChatMessagesHandler(d));  // 67
  api.Post("/chat/messages", SendChatMessageHandler(d));  // 68
  api.Get("/admin/email-domains", ListEmailDomainsHandler(d));           // 69
  api.Post("/admin/email-domains", AddEmailDomainHandler(d));            // 70
  api.Delete("/admin/email-domains/:id", DeleteEmailDomainHandler(d));   // 71
  api.Get("/admin/staff", ListStaffHandler(d));                          // 72
  // 73  GET    /qldt-token
  // 74  POST   /qldt-token
  // 75  GET    /exam-rooms
  // 76  POST   /exam-rooms
  // 77  GET    /exam-rooms/search-students
  // 78  GET    /exam-rooms/:id
  // 79  GET    /exam-rooms/:id/online-students
  // 80  PATCH  /exam-rooms/:id
  // 81  DELETE /exam-rooms/:id
  // 82  POST   /exam-rooms/:id/students
  // 83  DELETE /exam-rooms/:id/students/:studentRkId
  // 84  POST   /exam-rooms/:id/papers
  // 85  POST   /exam-rooms/:id/papers/:paperId/resources
  // 86  DELETE /exam-rooms/:id/papers/:paperId
  // 87  GET    /exam-rooms/:id/papers/:paperId/view
  // 88  GET    /exam-rooms/:id/papers/:paperId/resources/:resId/view
  // 89  GET    /exam-rooms/:id/papers/:paperId/download
  // 90  POST   /exam-rooms/:id/publish
  // 91  POST   /exam-rooms/:id/unpublish
  // 92  POST   /exam-rooms/:id/cancel
  // 93  POST   /exam-rooms/:id/assign-random
  // 94  POST   /exam-rooms/:id/send-papers
  // 95  GET    /exam-rooms/:id/submissions
  // 96  GET    /exam-rooms/:id/submissions/download-all
  // 97  POST   /exam-rooms/:id/submissions/publish-git
  // 98  POST   /exam-rooms/:id/submissions/publish-git-students
  // 99  PATCH  /exam-rooms/:id/git-settings
  // 100 GET    /exam-rooms/:id/submissions/:subId/download
  api.Get("/guide-links", ListGuideLinksHandler(d));            // 101
  api.Post("/guide-links", CreateGuideLinkHandler(d));          // 102
  api.Put("/guide-links/:id", UpdateGuideLinkHandler(d));       // 103
  api.Delete("/guide-links/:id", DeleteGuideLinkHandler(d));    // 104
  api.Get("/app-downloads", ListAppDownloadsHandler(d));        // 105
  api.Post("/app-downloads", CreateAppDownloadHandler(d));      // 106
  api.Put("/app-downloads/:id", UpdateAppDownloadHandler(d));   // 107
  api.Delete("/app-downloads/:id", DeleteAppDownloadHandler(d));  // 108
  api.Get("/app-guides", ListAppGuidesHandler(d));              // 109
  api.Post("/app-guides", CreateAppGuideHandler(d));            // 110
  api.Put("/app-guides/:id", UpdateAppGuideHandler(d));         // 111
  api.Delete("/app-guides/:id", DeleteAppGuideHandler(d));      // 112

  // ---- the landing page ----
  r.Static("/", options_.landing_dir);
}

}  // namespace tolvane::app
