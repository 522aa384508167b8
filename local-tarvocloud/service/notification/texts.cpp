/*
 * Turns event types, subtitles and timestamps into the words shown on a device, in English,
 * Russian or Chinese. A name is first brought to its underscored key, then looked up in the table
 * of the device's locale; a name without an entry is logged and shown as it came. The tables are
 * built once, on first use, and only read afterwards, so references into them can be handed out
 * freely. defineLocale is the step before: it reduces a list of wishes to one of the three locales
 * that have tables.
 */
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <map>

#include "local-tarvocloud/service/notification/internal.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::service::notification {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Only en may be null. ru and zh are assigned to std::string directly, and a null pointer there is
// undefined behaviour.
struct Row {
  const char *key, *en, *ru, *zh;  // en nullptr: the key in words
};

// Every locale has the same keys; "zh" keeps the English text of the newer detectors.
constexpr Row kEventTypes[] = {
    {"quality_degraded", nullptr, "Ухудшение качества", "质量下降"},
    {"disconnected", nullptr, "Отключение", "断开连接"},
    {"motion", "Motion start", "Движение", "运动开始"},
    {"motion_detected", nullptr, "Обнаружено движение", "检测到运动"},
    {"motion_mask", "Motion start", "Движение", "运动开始"},
    {"audio_null", nullptr, "Нет звука", "无音频"},
    {"audio_noise", nullptr, "Шум", "音频噪音"},
    {"noise_audio", "Audio noise", "Шум", "音频噪音"},
    {"audio_signal", nullptr, "Звуковой сигнал", "音频信号"},
    {"ray", nullptr, "Луч", "射线"},
    {"one_line", "Cross one line", "Пересечение одной линии", "绊线"},
    {"come_in_zone", nullptr, "Вход в зону", "进入区域"},
    {"lost_object", nullptr, "Пропажа объекта", "物品丢失"},
    {"out_of_zone", nullptr, "Выход из зоны", "离开区域"},
    {"long_in_zone", nullptr, "Долгое пребывание в зоне", "区域内长时间停留"},
    {"move_in_zone", nullptr, "Движение в зоне", "区域内移动"},
    {"stop_in_zone", nullptr, "Остановка в зоне", "区域内停止"},
    {"stopping_in_zone", nullptr, "Остановка в зоне", "区域内停留"},
    {"apearance_in_zone", "Appearance in zone", "Появление объекта", "区域内出现"},
    {"loitering", nullptr, "Праздношатание", "徘徊"},
    {"cross_line", nullptr, "Пересечение линии", "越线"},
    {"line", "Line touch", "Касание линии", "Line touch"},
    {"disapearance_in_zone", "Disappearance in zone", "Исчезновение объекта", "区域内消失"},
    {"abandoned_object", nullptr, "Оставленный предмет", "遗留物体"},
    {"position_change", nullptr, "Смена положения", "位置变化"},
    {"scene_change", nullptr, "Смена сцены", "场景变化"},
    {"camera_blind_detected", nullptr, "Ослепление камеры", "摄像机遮挡"},
    {"alert", nullptr, "Тревога", "报警"},
    {"user_alert", nullptr, "Тревога пользователя", "用户报警"},
    {"face_appeared", nullptr, "Появление лица", "人脸出现"},
    {"scene_change_detected", nullptr, "Обнаружена смена сцены", "检测到场景变化"},
    {"null_audio_detection", "Audio lack detection", "Исчезновение аудиосигнала", "音频缺失检测"},
    {"signal_audio_detection", "Audio detection", "Появление аудиосигнала", "音频检测"},
    {"null_audio", "Audio signal lost", "Отсутствие аудиосигнала", "音频信号丢失"},
    {"signal_audio", "Audio signal", "Наличие аудиосигнала", "音频信号"},
    {"began", "began", "Начало", "开始"},
    {"ended", "ended", "Завершение", "结束"},
    {"happened", "happened", "Сработка", "发生"},
    {"embedded", "Embedded detector", "Встроенный детектор", "Embedded detector"},
    {"plate_recognized", "Car number recognized", "Распознан номер автомобиля", "Car number recognized"},
    {"smoke_detected", "Smoke detected", "Обнаружен дым", "Smoke detected"},
    {"fire_detected", "Fire detected", "Обнаружено пламя", "Fire detected"},
    {"image_degradation", "Image degradation", "Ухудшение качества изображения", "Image degradation"},
    {"blurred_degradation", "Image blurred degradation", "Размытие изображения", "Image blurred degradation"},
    {"compressed_degradation", "Image compressed degradation", "Ухудшение качества изображения",
     "Image compressed degradation"},
    {"listed_face_detected", "Known face detected from list", "Обнаружено лицо из списка",
     "Known face detected from list"},
    {"listed_lpr_detected", "Known car number detected", "Обнаружен номер автомобиля из списка",
     "Known car number detected"},
};

// Builds the English text from the key itself: "quality_degraded" becomes "Quality degraded". Only
// the first letter is raised, and only if it is a to z; an empty key comes back empty.
std::string InWords(std::string key) {
  for (char& c : key)
    if (c == '_') c = ' ';
  if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return key;
}

// The lambda runs once, on the first call, and C++ makes that initialisation thread-safe. The map
// is never freed, so references to its tables hold until the process ends, even while other
// statics are being destroyed.
const std::map<std::string, Table, std::less<>>& EventTypeTranslations() {
  static const auto* tables = [] {
    auto* t = new std::map<std::string, Table, std::less<>>();
    // Each row fills all three locales, which is what keeps their key sets equal. If a key were
    // listed twice, the later row would win.
    for (const Row& r : kEventTypes) {
      (*t)["en"][r.key] = r.en ? r.en : InWords(r.key);
      (*t)["ru"][r.key] = r.ru;
      (*t)["zh"][r.key] = r.zh;
    }
    return t;
  }();
  return *tables;
}

// Kept apart from the event types because these phrases are the state part of a subtitle and may
// follow a name, as in "N1: the connection is lost".
const std::map<std::string, Table, std::less<>>& ConnectionStateTranslations() {
  static const std::map<std::string, Table, std::less<>> tables{
      {"en",
       {{"the_connection_is_lost", "the connection is lost"},
        {"the_connection_is_established", "the connection is established"}}},
      {"ru",
       {{"the_connection_is_lost", "разрыв соединения"}, {"the_connection_is_established", "соединение установлено"}}},
      {"zh", {{"the_connection_is_lost", "断开"}, {"the_connection_is_established", "连接建立"}}},
  };
  return tables;
}

// A locale without a table, the empty one included, costs a warning and gives the English table.
// at("en") cannot throw, since filling the rows creates that entry.
const Table& getEventTypeTranslations(const logging::Logger& log, const std::string& locale) {
  const auto& all = EventTypeTranslations();
  auto it = all.find(locale);
  if (it != all.end()) return it->second;
  log.With("locale", locale).Warn("No event type map for such locale, default locale is used");
  return all.at("en");
}

// The weekday arrays start on Monday and are indexed by WeekdayIndex, so their order must follow
// that function.
constexpr const char* kWeekdaysEn[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kWeekdaysRu[] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};
constexpr const char* kWeekdaysZh[] = {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日"};
// The month arrays are indexed by month minus one: May is month 5, entry 4.
constexpr const char* kMonthsEn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Forms that follow a day number, hence "мая" in "01 мая 2024".
constexpr const char* kMonthsRu[] = {"янв", "фев", "мар", "апр", "мая", "июн",
                                     "июл", "авг", "сен", "окт", "ноя", "дек"};
constexpr const char* kMonthsZh[] = {"一月", "二月", "三月", "四月", "五月",   "六月",
                                     "七月", "八月", "九月", "十月", "十一月", "十二月"};

// Maps by name, so the result does not hang on the numeric values of cctz's enum. The return after
// the switch covers a value outside the seven days and keeps the array index in range.
int WeekdayIndex(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::monday:
      return 0;
    case cctz::weekday::tuesday:
      return 1;
    case cctz::weekday::wednesday:
      return 2;
    case cctz::weekday::thursday:
      return 3;
    case cctz::weekday::friday:
      return 4;
    case cctz::weekday::saturday:
      return 5;
    case cctz::weekday::sunday:
      return 6;
  }
  return 0;
}

}  // namespace

// For a "ru" device, "motionDetected" gives the key "motion_detected" and so "Обнаружено
// движение". An unset locale is looked up as an empty string, which has no table, and therefore
// reads as English.
std::string localizeEventType(const logging::Logger& log, const model::UserDevice& d, const std::string& type) {
  const Table& t = getEventTypeTranslations(log, d.Locale.value_or(""));
  std::string key = util::Underscore(type);
  auto it = t.find(key);
  if (it != t.end()) return it->second;
  // Logs both spellings, so that the key to add to the table can be read straight from the log.
  log.With("eventType", type)
      .With("underscoredEventType", key)
      .Error("No translation for such eventType, raw eventType is used");
  return type;
}

// Translates only the state inside a subtitle and keeps the name in front of it. "N1:
// TheConnectionIsEstablished" on a "ru" device becomes "N1: соединение установлено".
std::string localizeEventSubtitle(const logging::Logger& log, const model::UserDevice& d, const std::string& subtitle) {
  std::string locale = d.Locale.value_or("");
  const auto& states = ConnectionStateTranslations();
  auto found = states.find(locale);
  const Table* t = nullptr;
  if (found != states.end()) {
    t = &found->second;
  } else {
    log.With("locale", locale).Warn("No event type map for such locale, default locale is used");
    t = &EventTypeTranslations().at("en");
  }
  // Without ": " the whole subtitle is the state. Otherwise part 0 is the name and part 1 the
  // state, and anything after that is dropped on a match: "N1: TheConnectionIsLost: extra" gives
  // "N1: the connection is lost". The parts are views into subtitle, which outlives them.
  std::vector<std::string_view> parts = core::strings::Split(subtitle, ": ");
  std::string key = util::Underscore(parts.size() == 1 ? parts[0] : parts[1]);
  auto it = t->find(key);
  if (it != t->end()) return parts.size() == 1 ? it->second : std::string(parts[0]) + ": " + it->second;
  log.With("eventSubtitle", subtitle)
      .With("underscoredEventSubtitle", key)
      .Error("No translation for such eventSubtitle, raw eventType is used");
  // With no match the subtitle goes out whole, including the parts a match would have dropped.
  return subtitle;
}

// Reads the timestamp as UTC and prints it in the device's zone: "20240501T102030.000000" for an
// "en" device in Europe/Moscow gives "Wed, 01 May 2024 13:20:30 MSK". There is no error result;
// bad input still yields a text to show.
std::string getLocalTimeInUserLanguage(const model::UserDevice& d, const std::string& timestamp) {
  cctz::time_zone tz = cctz::utc_time_zone();
  // An unset, empty or unknown zone name leaves the time in UTC, and the printed abbreviation then
  // says so.
  if (d.Timezone && !d.Timezone->empty() && !cctz::load_time_zone(*d.Timezone, &tz)) tz = cctz::utc_time_zone();
  auto t = util::TVNUnix2time(timestamp);
  // A timestamp that can't be parsed is shown raw. The suffix is added because no conversion to
  // the device's zone took place.
  if (!t.ok()) return timestamp + " UTC";
  // Counts whole seconds from time_t zero; the fraction is dropped, as the output shows none.
  auto tp =
      std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::from_time_t(0)) + cctz::seconds(t->Unix());
  // One look-up gives both the civil time and the abbreviation valid at that instant, so the two
  // agree across daylight saving changes.
  auto lookup = tz.lookup(tp);
  cctz::civil_second cs = lookup.cs;
  int wd = WeekdayIndex(cctz::get_weekday(cctz::civil_day(cs)));
  int mon = cs.month() - 1;
  std::string clock = core::Sprintf("%02d:%02d:%02d", cs.hour(), cs.minute(), cs.second());
  std::string locale = d.Locale.value_or("");
  // Chinese puts year and month before the day: "星期三, 2024 五月 01 18:20:30 CST".
  if (locale == "zh")
    return core::Sprintf("%s, %d %s %02d %s %s", kWeekdaysZh[wd], static_cast<int64_t>(cs.year()), kMonthsZh[mon],
                         cs.day(), clock, lookup.abbr);
  // Anything but "ru" gets English names here, without a log entry.
  const char* const* days = locale == "ru" ? kWeekdaysRu : kWeekdaysEn;
  const char* const* months = locale == "ru" ? kMonthsRu : kMonthsEn;
  return core::Sprintf("%s, %02d %s %d %s %s", days[wd], cs.day(), months[mon], static_cast<int64_t>(cs.year()), clock,
                       lookup.abbr);
}

// Uses the fields in the time's own offset and does not convert to UTC: 10:20:30 at +3 hours
// prints as T102030. Nanoseconds are cut, not rounded, to six digits, so 123456789 gives .123456.
std::string CompactTimestamp(core::Time t) {
  core::Civil c = t.Fields();
  return core::Sprintf("%04d%02d%02dT%02d%02d%02d.%06d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.nanosecond / 1000);
}

// The first candidate that isn't empty decides, even when it is not supported: {"fr", "ru"} gives
// "en", not "ru". The comparison is case-sensitive, so "RU" gives "en" as well.
std::string defineLocale(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (c.empty()) continue;
    if (c == "ru" || c == "zh") return std::string(c);
    return "en";
  }
  return "en";
}

}  // namespace local_tarvocloud::service::notification
