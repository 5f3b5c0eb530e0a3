/*
 * Supplies the fixed content of the tray menu and its tooltip; both carry the running version from
 * APP_VERSION.
 */
#include "app/shell/tray_menu.h"

#include "app/shell/version.h"

namespace kestov::desktop {

std::vector<TrayEntry> tray_menu_entries() {
  const std::string v(APP_VERSION);
  // The two empty entries split the list into groups of two, five and four, which together make
  // the eleven entries that the header promises.
  return {
      {"open", "فتح البرنامج"},
      {"mobile", "لوحة الأجهزة والربط (QR)"},
      {"", ""},
      {"backup", "نسخة احتياطية الآن (تلقائية)"},
      {"save_backup", "حفظ نسخة احتياطية في ملف (فلاشة / جهاز آخر)…"},
      {"restore", "استعادة نسخة احتياطية…"},
      {"extra_dir", "اختيار مجلد نسخ إضافي تلقائي (فلاشة / هارد خارجي)…"},
      {"folder", "فتح مجلد النسخ الاحتياطية"},
      {"", ""},
      {"update", "التحقق من التحديثات (الإصدار " + v + ")"},
      {"firewall", "السماح عبر جدار الحماية"},
      {"role", "رجوع لشاشة الاختيار (رئيسي / تابع)"},
      {"quit", "خروج"},
  };
}

std::string tray_tooltip() { return "KESTOV " + std::string(APP_VERSION) + " — الجرد ومطابقة الفواتير"; }

}  // namespace kestov::desktop
