/*
 * Holds the directory of the suite's apps: for each, its files, its place in the registration
 * order, and the abilities and events it offers, with descriptions. A constant table is walked
 * once during static initialisation, and each row goes through one of the three public Register
 * functions into a single function-local Directory. AppRegistry then hands that directory out
 * read-only. Nothing here takes a lock, so registrations must not overlap each other or a reader.
 * The order of registration matters for the index an app receives, but an ability or event may be
 * entered before its app.
 */
#include "registry/AppRegistry.h"

namespace Tavrin {

namespace {

// The one shared state of the registry. The records and the counter sit in the same object so that
// both come into being together on the first registration or lookup, whichever happens first. Only
// `apps` is handed out; the counter stays private to this file and is touched by RegisterApp
// alone.
struct Directory {
  // Keyed by app name. Subscripting with a name that is not there yet creates its record, which is
  // what lets the Register functions be called in either order for one app.
  AppDirectory apps;
  // The index the next RegisterApp call will give out. It grows with each such call, not with each
  // record: abilities and events leave it alone. With the table below as the only source, Platform
  // gets 0, LobbyApp 1, PageGate 2 and so on to DiagApp with 11, after which the counter stands at
  // 12.
  int next_index = 0;
};

// Built on first use, so that the registrations below find it whatever the order of static
// initialisation across object files.
Directory& TheDirectory() {
  // The language runs this initialisation once, even if several threads arrive together, but that
  // covers only the construction, not later changes to the content. Static objects are destroyed
  // in the reverse order of their completed construction, so a static object finished before this
  // one outlives it and must not use the directory in its destructor.
  static Directory directory;
  return directory;
}

// What a row enters: an app's own record, or one of its abilities or events.
enum class Kind { kApp, kAbility, kEvent };

// One registration as plain constant data. The table needs no run-time initialisation of its own,
// so it is complete before the first dynamic initialiser runs. The meaning of `name` and `text`
// depends on `kind`, and the compiler cannot tell a file name from a description: a row with the
// wrong kind still compiles and lands in the wrong place.
struct Row {
  Kind kind;
  // The key that ties a row to its record, repeated in each row instead of being taken from the
  // app row above it. It must match the app's own row exactly: a misspelt name is not rejected but
  // opens a second record, which holds the stray entry and none of the file names.
  const char* app;
  // For an ability or event this is the key within the app's own table, so the same name may serve
  // many apps; "Initialize", for example, appears under Platform as an event and under LobbyApp as
  // an ability.
  const char* name;  // kApp: the executable file; else the ability or event
  // Handed on byte for byte; no conversion happens here, so whoever displays a description has to
  // treat it as GBK. A hex escape in a literal takes in every hex digit that follows it. That is
  // why a description with "APP" after "\xC2" is split into two adjacent literals: unsplit, the A
  // would become part of the escape. "\xBEUpdateApp" needs no split, because U is not a hex digit.
  const char* text;  // kApp: the business module file; else the description (GBK bytes)
};

// The apps in registration order; within an app its own row, then its abilities, then its
// events. The readable text of each description stands above it.
constexpr Row kRows[] = {
    // Platform
    {Kind::kApp, "Platform", "Platform.exe", "Business_Platform.dll"},
    // 路由路径注册
    {Kind::kAbility, "Platform", "RegisterTrace",
     "\xC2\xB7\xD3\xC9\xC2\xB7\xBE\xB6\xD7\xA2\xB2\xE1"},
    // 上报状态
    {Kind::kAbility, "Platform", "ReportStatus", "\xC9\xCF\xB1\xA8\xD7\xB4\xCC\xAC"},
    // 查询状态
    {Kind::kAbility, "Platform", "QueryStatus", "\xB2\xE9\xD1\xAF\xD7\xB4\xCC\xAC"},
    // 网络状态上报
    {Kind::kAbility, "Platform", "ReportNetStatus",
     "\xCD\xF8\xC2\xE7\xD7\xB4\xCC\xAC\xC9\xCF\xB1\xA8"},
    // 退出平台
    {Kind::kAbility, "Platform", "QuitApplication", "\xCD\xCB\xB3\xF6\xC6\xBD\xCC\xA8"},
    // 第三方组件版本收集事件
    {Kind::kEvent, "Platform", "VersionCollect",
     "\xB5\xDA\xC8\xFD\xB7\xBD\xD7\xE9\xBC\xFE\xB0\xE6\xB1\xBE\xCA\xD5\xBC\xAF\xCA\xC2\xBC\xFE"},
    // 初始化事件
    {Kind::kEvent, "Platform", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xC2\xBC\xFE"},
    // 屏幕属性变化事件
    {Kind::kEvent, "Platform", "ScreenChange",
     "\xC6\xC1\xC4\xBB\xCA\xF4\xD0\xD4\xB1\xE4\xBB\xAF\xCA\xC2\xBC\xFE"},
    // 网络状态变化事件
    {Kind::kEvent, "Platform", "NetStatusChange",
     "\xCD\xF8\xC2\xE7\xD7\xB4\xCC\xAC\xB1\xE4\xBB\xAF\xCA\xC2\xBC\xFE"},
    // 使用状态变更事件
    {Kind::kEvent, "Platform", "UseStatusChange",
     "\xCA\xB9\xD3\xC3\xD7\xB4\xCC\xAC\xB1\xE4\xB8\xFC\xCA\xC2\xBC\xFE"},
    // 强制退出
    {Kind::kEvent, "Platform", "ForceQuit", "\xC7\xBF\xD6\xC6\xCD\xCB\xB3\xF6"},
    // Ctrl+Q退出事件
    {Kind::kEvent, "Platform", "QuitEvent", "Ctrl+Q\xCD\xCB\xB3\xF6\xCA\xC2\xBC\xFE"},
    // Token已刷新
    {Kind::kEvent, "Platform", "TokenRefreshed", "Token\xD2\xD1\xCB\xA2\xD0\xC2"},
    // LobbyApp
    {Kind::kApp, "LobbyApp", "LobbyApp.exe", "Business_LobbyApp.dll"},
    // 初始化
    {Kind::kAbility, "LobbyApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示或隐藏主页
    {Kind::kAbility, "LobbyApp", "ShowWindow",
     "\xCF\xD4\xCA\xBE\xBB\xF2\xD2\xFE\xB2\xD8\xD6\xF7\xD2\xB3"},
    // 更新后台配置
    {Kind::kAbility, "LobbyApp", "UpdateConfig",
     "\xB8\xFC\xD0\xC2\xBA\xF3\xCC\xA8\xC5\xE4\xD6\xC3"},
    // 重置状态
    {Kind::kAbility, "LobbyApp", "Reset", "\xD6\xD8\xD6\xC3\xD7\xB4\xCC\xAC"},
    // 退出程序
    {Kind::kAbility, "LobbyApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // pin码改变
    {Kind::kAbility, "LobbyApp", "UpdatePinCode", "pin\xC2\xEB\xB8\xC4\xB1\xE4"},
    // 语言改变
    {Kind::kAbility, "LobbyApp", "ChangeLanguage", "\xD3\xEF\xD1\xD4\xB8\xC4\xB1\xE4"},
    // 主页按钮点击事件
    {Kind::kEvent, "LobbyApp", "LobbyOnClicked",
     "\xD6\xF7\xD2\xB3\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE"},
    // 主页上报状态
    {Kind::kEvent, "LobbyApp", "LobbyReportStatus",
     "\xD6\xF7\xD2\xB3\xC9\xCF\xB1\xA8\xD7\xB4\xCC\xAC"},
    // 隐藏退出页面
    {Kind::kEvent, "LobbyApp", "ShowOrHideMask",
     "\xD2\xFE\xB2\xD8\xCD\xCB\xB3\xF6\xD2\xB3\xC3\xE6"},
    // PageGate
    {Kind::kApp, "PageGate", "PageGate.exe", "Business_PageGate.dll"},
    // 调用测试
    {Kind::kAbility, "PageGate", "CallTest", "\xB5\xF7\xD3\xC3\xB2\xE2\xCA\xD4"},
    // 数据接收
    {Kind::kEvent, "PageGate", "Receive", "\xCA\xFD\xBE\xDD\xBD\xD3\xCA\xD5"},
    // 首次连接确认
    {Kind::kEvent, "PageGate", "FirstEstablished",
     "\xCA\xD7\xB4\xCE\xC1\xAC\xBD\xD3\xC8\xB7\xC8\xCF"},
    // ConferenceApp
    {Kind::kApp, "ConferenceApp", "ConferenceApp.exe", "Business_ConferenceApp.dll"},
    // 显示窗口
    {Kind::kAbility, "ConferenceApp", "ShowWindow", "\xCF\xD4\xCA\xBE\xB4\xB0\xBF\xDA"},
    // 加入会议
    {Kind::kAbility, "ConferenceApp", "JoinMeeting", "\xBC\xD3\xC8\xEB\xBB\xE1\xD2\xE9"},
    // 离会
    {Kind::kAbility, "ConferenceApp", "LeaveMeeting", "\xC0\xEB\xBB\xE1"},
    // 开始共享
    {Kind::kAbility, "ConferenceApp", "StartShare", "\xBF\xAA\xCA\xBC\xB9\xB2\xCF\xED"},
    // 停止共享
    {Kind::kAbility, "ConferenceApp", "StopShare", "\xCD\xA3\xD6\xB9\xB9\xB2\xCF\xED"},
    // 显示会中二维码
    {Kind::kAbility, "ConferenceApp", "SwitchQrCode",
     "\xCF\xD4\xCA\xBE\xBB\xE1\xD6\xD0\xB6\xFE\xCE\xAC\xC2\xEB"},
    // 打开或关闭摄像头
    {Kind::kAbility, "ConferenceApp", "SwitchCamera",
     "\xB4\xF2\xBF\xAA\xBB\xF2\xB9\xD8\xB1\xD5\xC9\xE3\xCF\xF1\xCD\xB7"},
    // 打开或关闭麦克风
    {Kind::kAbility, "ConferenceApp", "SwitchMic",
     "\xB4\xF2\xBF\xAA\xBB\xF2\xB9\xD8\xB1\xD5\xC2\xF3\xBF\xCB\xB7\xE7"},
    // 设置音量
    {Kind::kAbility, "ConferenceApp", "SetVolume", "\xC9\xE8\xD6\xC3\xD2\xF4\xC1\xBF"},
    // 设置会议名字
    {Kind::kAbility, "ConferenceApp", "SetMeetingRoomLocation",
     "\xC9\xE8\xD6\xC3\xBB\xE1\xD2\xE9\xC3\xFB\xD7\xD6"},
    // 退出
    {Kind::kAbility, "ConferenceApp", "QuitApplication", "\xCD\xCB\xB3\xF6"},
    // 重置
    {Kind::kAbility, "ConferenceApp", "Reset", "\xD6\xD8\xD6\xC3"},
    // 更新策略
    {Kind::kAbility, "ConferenceApp", "UpdateConfig", "\xB8\xFC\xD0\xC2\xB2\xDF\xC2\xD4"},
    // 初始化信息
    {Kind::kAbility, "ConferenceApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF\xD0\xC5\xCF\xA2"},
    // 切换语言
    {Kind::kAbility, "ConferenceApp", "ChangeLanguage", "\xC7\xD0\xBB\xBB\xD3\xEF\xD1\xD4"},
    // 获取会议状态
    {Kind::kAbility, "ConferenceApp", "GetMeetingStatus",
     "\xBB\xF1\xC8\xA1\xBB\xE1\xD2\xE9\xD7\xB4\xCC\xAC"},
    // 获取zoom/nimbra版本
    {Kind::kAbility, "ConferenceApp", "GetVersion", "\xBB\xF1\xC8\xA1zoom/nimbra\xB0\xE6\xB1\xBE"},
    // zel加密
    {Kind::kAbility, "ConferenceApp", "EncryptValue", "zel\xBC\xD3\xC3\xDC"},
    // zel解密
    {Kind::kAbility, "ConferenceApp", "DecryptValue", "zel\xBD\xE2\xC3\xDC"},
    // 清除zel存储的值
    {Kind::kAbility, "ConferenceApp", "CleanValue",
     "\xC7\xE5\xB3\xFDzel\xB4\xE6\xB4\xA2\xB5\xC4\xD6\xB5"},
    // 会中提示
    {Kind::kAbility, "ConferenceApp", "ShowTip", "\xBB\xE1\xD6\xD0\xCC\xE1\xCA\xBE"},
    // 登录CorvaneMeeting
    {Kind::kAbility, "ConferenceApp", "Login",
     "\xB5\xC7\xC2\xBC"
     "CorvaneMeeting"},
    // 开始入会
    {Kind::kEvent, "ConferenceApp", "OnJoinMeetingBegin", "\xBF\xAA\xCA\xBC\xC8\xEB\xBB\xE1"},
    // 入会结束
    {Kind::kEvent, "ConferenceApp", "OnJoinMeetingEnd", "\xC8\xEB\xBB\xE1\xBD\xE1\xCA\xF8"},
    // 入会超时
    {Kind::kEvent, "ConferenceApp", "OnJoinMeetingTimeOut", "\xC8\xEB\xBB\xE1\xB3\xAC\xCA\xB1"},
    // 开始离会
    {Kind::kEvent, "ConferenceApp", "OnLeaveMeetingBegin", "\xBF\xAA\xCA\xBC\xC0\xEB\xBB\xE1"},
    // 离会结束
    {Kind::kEvent, "ConferenceApp", "OnLeaveMeetingEnd", "\xC0\xEB\xBB\xE1\xBD\xE1\xCA\xF8"},
    // 开始共享
    {Kind::kEvent, "ConferenceApp", "OnSelfShareBegin", "\xBF\xAA\xCA\xBC\xB9\xB2\xCF\xED"},
    // 结束共享
    {Kind::kEvent, "ConferenceApp", "OnSelfShareEnd", "\xBD\xE1\xCA\xF8\xB9\xB2\xCF\xED"},
    // 他方共享开始
    {Kind::kEvent, "ConferenceApp", "OnOtherShareBegin",
     "\xCB\xFB\xB7\xBD\xB9\xB2\xCF\xED\xBF\xAA\xCA\xBC"},
    // 他方共享结束
    {Kind::kEvent, "ConferenceApp", "OnOtherShareEnd",
     "\xCB\xFB\xB7\xBD\xB9\xB2\xCF\xED\xBD\xE1\xCA\xF8"},
    // 入会成员变化
    {Kind::kEvent, "ConferenceApp", "OnUserChanged",
     "\xC8\xEB\xBB\xE1\xB3\xC9\xD4\xB1\xB1\xE4\xBB\xAF"},
    // CorvaneMeeting启动
    {Kind::kEvent, "ConferenceApp", "OnStartCorvaneMeetingSuccess",
     "CorvaneMeeting\xC6\xF4\xB6\xAF"},
    // 共享
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingClickShare", "\xB9\xB2\xCF\xED"},
    // 入会
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingJoinMeetingSuccess", "\xC8\xEB\xBB\xE1"},
    // 离会
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingLeaveMeetingSuccess", "\xC0\xEB\xBB\xE1"},
    // 注册
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingRegisteredSuccess", "\xD7\xA2\xB2\xE1"},
    // 停止共享
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingStopShare",
     "\xCD\xA3\xD6\xB9\xB9\xB2\xCF\xED"},
    // 共享结果
    {Kind::kEvent, "ConferenceApp", "OnCorvaneMeetingShareResult",
     "\xB9\xB2\xCF\xED\xBD\xE1\xB9\xFB"},
    // 共享提示结果
    {Kind::kEvent, "ConferenceApp", "OnShareTipResult",
     "\xB9\xB2\xCF\xED\xCC\xE1\xCA\xBE\xBD\xE1\xB9\xFB"},
    // 登录成功
    {Kind::kEvent, "ConferenceApp", "OnLoginSuccess", "\xB5\xC7\xC2\xBC\xB3\xC9\xB9\xA6"},
    // 登录失败
    {Kind::kEvent, "ConferenceApp", "OnLoginFailed", "\xB5\xC7\xC2\xBC\xCA\xA7\xB0\xDC"},
    // 获取CorvaneMeetig信息
    {Kind::kEvent, "ConferenceApp", "OnGetInfo",
     "\xBB\xF1\xC8\xA1"
     "CorvaneMeetig\xD0\xC5\xCF\xA2"},
    // CasterApp
    {Kind::kApp, "CasterApp", "CasterApp.exe", "Business_CasterApp.dll"},
    // 初始化
    {Kind::kAbility, "CasterApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 更新配置信息
    {Kind::kAbility, "CasterApp", "UpdateConfig",
     "\xB8\xFC\xD0\xC2\xC5\xE4\xD6\xC3\xD0\xC5\xCF\xA2"},
    // 显示投影窗口
    {Kind::kAbility, "CasterApp", "ShowWindow", "\xCF\xD4\xCA\xBE\xCD\xB6\xD3\xB0\xB4\xB0\xBF\xDA"},
    // 开始投影窗口
    {Kind::kAbility, "CasterApp", "StopProjector",
     "\xBF\xAA\xCA\xBC\xCD\xB6\xD3\xB0\xB4\xB0\xBF\xDA"},
    // 重置窗口
    {Kind::kAbility, "CasterApp", "Reset", "\xD6\xD8\xD6\xC3\xB4\xB0\xBF\xDA"},
    // 设置触摸回传
    {Kind::kAbility, "CasterApp", "SetSupportTouch",
     "\xC9\xE8\xD6\xC3\xB4\xA5\xC3\xFE\xBB\xD8\xB4\xAB"},
    // 退出程序
    {Kind::kAbility, "CasterApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // 获取版本号
    {Kind::kAbility, "CasterApp", "GetVersion", "\xBB\xF1\xC8\xA1\xB0\xE6\xB1\xBE\xBA\xC5"},
    // 同步状态
    {Kind::kAbility, "CasterApp", "SyncCurrentStatus", "\xCD\xAC\xB2\xBD\xD7\xB4\xCC\xAC"},
    // 获取投影状态
    {Kind::kAbility, "CasterApp", "GetProjectorStatus",
     "\xBB\xF1\xC8\xA1\xCD\xB6\xD3\xB0\xD7\xB4\xCC\xAC"},
    // 获取投影句柄
    {Kind::kAbility, "CasterApp", "GetProjectorHwnd",
     "\xBB\xF1\xC8\xA1\xCD\xB6\xD3\xB0\xBE\xE4\xB1\xFA"},
    // 切换语言
    {Kind::kAbility, "CasterApp", "ChangeLanguage", "\xC7\xD0\xBB\xBB\xD3\xEF\xD1\xD4"},
    // 小PIN码显示
    {Kind::kAbility, "CasterApp", "ShowPinWindow", "\xD0\xA1PIN\xC2\xEB\xCF\xD4\xCA\xBE"},
    // 网络变化
    {Kind::kAbility, "CasterApp", "NetworkStateChange", "\xCD\xF8\xC2\xE7\xB1\xE4\xBB\xAF"},
    // 响应工具栏按钮点击事件
    {Kind::kAbility, "CasterApp", "OnClickToolbarButton",
     "\xCF\xEC\xD3\xA6\xB9\xA4\xBE\xDF\xC0\xB8\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE"},
    // 开始投影事件
    {Kind::kEvent, "CasterApp", "OnStartProjector",
     "\xBF\xAA\xCA\xBC\xCD\xB6\xD3\xB0\xCA\xC2\xBC\xFE"},
    // 结束投影事件
    {Kind::kEvent, "CasterApp", "OnStopProjector",
     "\xBD\xE1\xCA\xF8\xCD\xB6\xD3\xB0\xCA\xC2\xBC\xFE"},
    // 开始投影事件
    {Kind::kEvent, "CasterApp", "OnFoundWnd", "\xBF\xAA\xCA\xBC\xCD\xB6\xD3\xB0\xCA\xC2\xBC\xFE"},
    // 结束投影事件
    {Kind::kEvent, "CasterApp", "OnLostWnd", "\xBD\xE1\xCA\xF8\xCD\xB6\xD3\xB0\xCA\xC2\xBC\xFE"},
    // Pin码刷新
    {Kind::kEvent, "CasterApp", "OnRefreshPinCode", "Pin\xC2\xEB\xCB\xA2\xD0\xC2"},
    // 批注显示
    {Kind::kEvent, "CasterApp", "OnShowToolBar", "\xC5\xFA\xD7\xA2\xCF\xD4\xCA\xBE"},
    // CanvasApp
    {Kind::kApp, "CanvasApp", "CanvasApp.exe", "Business_CanvasApp.dll"},
    // 初始化
    {Kind::kAbility, "CanvasApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示Canvas窗口
    {Kind::kAbility, "CanvasApp", "ShowWindow",
     "\xCF\xD4\xCA\xBE"
     "Canvas\xB4\xB0\xBF\xDA"},
    // 用户扫二维码显示文件列表
    {Kind::kAbility, "CanvasApp", "SweepCode_FileList",
     "\xD3\xC3\xBB\xA7\xC9\xA8\xB6\xFE\xCE\xAC\xC2\xEB\xCF\xD4\xCA\xBE\xCE\xC4\xBC\xFE"
     "\xC1\xD0\xB1\xED"},
    // 用户扫二维码发邮件
    {Kind::kAbility, "CanvasApp", "SweepCode_SendEmail",
     "\xD3\xC3\xBB\xA7\xC9\xA8\xB6\xFE\xCE\xAC\xC2\xEB\xB7\xA2\xD3\xCA\xBC\xFE"},
    // 重置状态
    {Kind::kAbility, "CanvasApp", "Reset", "\xD6\xD8\xD6\xC3\xD7\xB4\xCC\xAC"},
    // 退出程序
    {Kind::kAbility, "CanvasApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // 更新后台配置
    {Kind::kAbility, "CanvasApp", "UpdateConfig",
     "\xB8\xFC\xD0\xC2\xBA\xF3\xCC\xA8\xC5\xE4\xD6\xC3"},
    // 获取版本号
    {Kind::kAbility, "CanvasApp", "GetVersion", "\xBB\xF1\xC8\xA1\xB0\xE6\xB1\xBE\xBA\xC5"},
    // 获取Canvas窗口句柄
    {Kind::kAbility, "CanvasApp", "GetCanvasHWnd",
     "\xBB\xF1\xC8\xA1"
     "Canvas\xB4\xB0\xBF\xDA\xBE\xE4\xB1\xFA"},
    // 获取Canvas窗口句柄
    {Kind::kAbility, "CanvasApp", "ChangeLanguage",
     "\xBB\xF1\xC8\xA1"
     "Canvas\xB4\xB0\xBF\xDA\xBE\xE4\xB1\xFA"},
    // 导入图片
    {Kind::kAbility, "CanvasApp", "ImportImage", "\xB5\xBC\xC8\xEB\xCD\xBC\xC6\xAC"},
    // GoHome
    {Kind::kAbility, "CanvasApp", "OpenTool_GoHome", "GoHome"},
    // GoBack
    {Kind::kAbility, "CanvasApp", "OpenTool_GoBack", "GoBack"},
    // Refresh
    {Kind::kAbility, "CanvasApp", "OpenTool_Refresh", "Refresh"},
    // 上报平台Open按钮加载页面错误
    {Kind::kEvent, "CanvasApp", "reportNavigateError_OpenFileTool",
     "\xC9\xCF\xB1\xA8\xC6\xBD\xCC\xA8Open\xB0\xB4\xC5\xA5\xBC\xD3\xD4\xD8\xD2\xB3\xC3"
     "\xE6\xB4\xED\xCE\xF3"},
    // 上报平台Save按钮加载页面错误
    {Kind::kEvent, "CanvasApp", "reportNavigateError_SaveFileTool",
     "\xC9\xCF\xB1\xA8\xC6\xBD\xCC\xA8Save\xB0\xB4\xC5\xA5\xBC\xD3\xD4\xD8\xD2\xB3\xC3"
     "\xE6\xB4\xED\xCE\xF3"},
    // 窗口状态改变了
    {Kind::kEvent, "CanvasApp", "WindowStatusChanged",
     "\xB4\xB0\xBF\xDA\xD7\xB4\xCC\xAC\xB8\xC4\xB1\xE4\xC1\xCB"},
    // 显示了Canvas窗口
    {Kind::kEvent, "CanvasApp", "WindowShowed",
     "\xCF\xD4\xCA\xBE\xC1\xCB"
     "Canvas\xB4\xB0\xBF\xDA"},
    // DimmerApp
    {Kind::kApp, "DimmerApp", "DimmerApp.exe", "Business_DimmerApp.dll"},
    // 初始化
    {Kind::kAbility, "DimmerApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 点亮屏幕
    {Kind::kAbility, "DimmerApp", "TurnOnScreen", "\xB5\xE3\xC1\xC1\xC6\xC1\xC4\xBB"},
    // 熄灭屏幕
    {Kind::kAbility, "DimmerApp", "TurnOffScreen", "\xCF\xA8\xC3\xF0\xC6\xC1\xC4\xBB"},
    // 更新熄屏时间
    {Kind::kAbility, "DimmerApp", "UpdateTimeRange",
     "\xB8\xFC\xD0\xC2\xCF\xA8\xC6\xC1\xCA\xB1\xBC\xE4"},
    // 更新APP状态
    {Kind::kAbility, "DimmerApp", "UpdateAppStatus",
     "\xB8\xFC\xD0\xC2"
     "APP\xD7\xB4\xCC\xAC"},
    // 退出程序
    {Kind::kAbility, "DimmerApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // BrowserApp
    {Kind::kApp, "BrowserApp", "BrowserApp.exe", "Business_BrowserApp.dll"},
    // 初始化
    {Kind::kAbility, "BrowserApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示或隐藏浏览器
    {Kind::kAbility, "BrowserApp", "ShowWindow",
     "\xCF\xD4\xCA\xBE\xBB\xF2\xD2\xFE\xB2\xD8\xE4\xAF\xC0\xC0\xC6\xF7"},
    // 更新后台配置
    {Kind::kAbility, "BrowserApp", "UpdateConfig",
     "\xB8\xFC\xD0\xC2\xBA\xF3\xCC\xA8\xC5\xE4\xD6\xC3"},
    // 重置状态
    {Kind::kAbility, "BrowserApp", "Reset", "\xD6\xD8\xD6\xC3\xD7\xB4\xCC\xAC"},
    // 退出程序
    {Kind::kAbility, "BrowserApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // 切换语言
    {Kind::kAbility, "BrowserApp", "ChangeLanguage", "\xC7\xD0\xBB\xBB\xD3\xEF\xD1\xD4"},
    // 开始投链
    {Kind::kAbility, "BrowserApp", "StartShareLink", "\xBF\xAA\xCA\xBC\xCD\xB6\xC1\xB4"},
    // 结束投链
    {Kind::kAbility, "BrowserApp", "StopShareLink", "\xBD\xE1\xCA\xF8\xCD\xB6\xC1\xB4"},
    // 导航URL
    {Kind::kAbility, "BrowserApp", "NavigateToUrl", "\xB5\xBC\xBA\xBDURL"},
    // 通知全屏
    {Kind::kAbility, "BrowserApp", "BrowserFullScreen", "\xCD\xA8\xD6\xAA\xC8\xAB\xC6\xC1"},
    // 通知置顶
    {Kind::kAbility, "BrowserApp", "BrowserToTop", "\xCD\xA8\xD6\xAA\xD6\xC3\xB6\xA5"},
    // 通知返回
    {Kind::kAbility, "BrowserApp", "FrontPage", "\xCD\xA8\xD6\xAA\xB7\xB5\xBB\xD8"},
    // 响应工具栏按钮点击事件
    {Kind::kAbility, "BrowserApp", "OnClickToolbarButton",
     "\xCF\xEC\xD3\xA6\xB9\xA4\xBE\xDF\xC0\xB8\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE"},
    // 响应Token刷新
    {Kind::kAbility, "BrowserApp", "OnRefreshToken", "\xCF\xEC\xD3\xA6Token\xCB\xA2\xD0\xC2"},
    // 网络状态改变
    {Kind::kAbility, "BrowserApp", "NetworkStateChange",
     "\xCD\xF8\xC2\xE7\xD7\xB4\xCC\xAC\xB8\xC4\xB1\xE4"},
    // 显示Browser应用
    {Kind::kEvent, "BrowserApp", "ShowBrowserApp",
     "\xCF\xD4\xCA\xBE"
     "Browser\xD3\xA6\xD3\xC3"},
    // 上报状态
    {Kind::kEvent, "BrowserApp", "QueryStatus", "\xC9\xCF\xB1\xA8\xD7\xB4\xCC\xAC"},
    // 显示或隐藏Loading页面
    {Kind::kEvent, "BrowserApp", "ShowOrHideLoadingPage",
     "\xCF\xD4\xCA\xBE\xBB\xF2\xD2\xFE\xB2\xD8Loading\xD2\xB3\xC3\xE6"},
    // 上报状态
    {Kind::kEvent, "BrowserApp", "ReportStatus", "\xC9\xCF\xB1\xA8\xD7\xB4\xCC\xAC"},
    // 开始投链
    {Kind::kEvent, "BrowserApp", "StartShareLink", "\xBF\xAA\xCA\xBC\xCD\xB6\xC1\xB4"},
    // 停止投链
    {Kind::kEvent, "BrowserApp", "StopShareLink", "\xCD\xA3\xD6\xB9\xCD\xB6\xC1\xB4"},
    // 投链超时处理
    {Kind::kEvent, "BrowserApp", "ShareLinkTimeout",
     "\xCD\xB6\xC1\xB4\xB3\xAC\xCA\xB1\xB4\xA6\xC0\xED"},
    // 通知全屏
    {Kind::kEvent, "BrowserApp", "BrowserFullScreen", "\xCD\xA8\xD6\xAA\xC8\xAB\xC6\xC1"},
    // 显示ToolBar
    {Kind::kEvent, "BrowserApp", "ShowToolBar", "\xCF\xD4\xCA\xBEToolBar"},
    // 查询会议状态
    {Kind::kEvent, "BrowserApp", "QueryMeetingStatus",
     "\xB2\xE9\xD1\xAF\xBB\xE1\xD2\xE9\xD7\xB4\xCC\xAC"},
    // 处理用户web页面关闭
    {Kind::kEvent, "BrowserApp", "UserWebPageAllClosed",
     "\xB4\xA6\xC0\xED\xD3\xC3\xBB\xA7web\xD2\xB3\xC3\xE6\xB9\xD8\xB1\xD5"},
    // NoticeApp: its events come before its own row, so its record starts with index 0.
    // 点击确认按钮
    {Kind::kEvent, "NoticeApp", "OnPromptConfirm",
     "\xB5\xE3\xBB\xF7\xC8\xB7\xC8\xCF\xB0\xB4\xC5\xA5"},
    // 点击退出按钮
    {Kind::kEvent, "NoticeApp", "ClickExit", "\xB5\xE3\xBB\xF7\xCD\xCB\xB3\xF6\xB0\xB4\xC5\xA5"},
    // 点击结束程序
    {Kind::kEvent, "NoticeApp", "ClickExitProgram",
     "\xB5\xE3\xBB\xF7\xBD\xE1\xCA\xF8\xB3\xCC\xD0\xF2"},
    {Kind::kApp, "NoticeApp", "NoticeApp.exe", "Business_NoticeApp.dll"},
    // 初始化
    {Kind::kAbility, "NoticeApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示或隐藏提示窗口
    {Kind::kAbility, "NoticeApp", "ShowWindow",
     "\xCF\xD4\xCA\xBE\xBB\xF2\xD2\xFE\xB2\xD8\xCC\xE1\xCA\xBE\xB4\xB0\xBF\xDA"},
    // 更新后台配置
    {Kind::kAbility, "NoticeApp", "UpdateConfig",
     "\xB8\xFC\xD0\xC2\xBA\xF3\xCC\xA8\xC5\xE4\xD6\xC3"},
    // 重置状态
    {Kind::kAbility, "NoticeApp", "Reset", "\xD6\xD8\xD6\xC3\xD7\xB4\xCC\xAC"},
    // 退出程序
    {Kind::kAbility, "NoticeApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // 切换语言
    {Kind::kAbility, "NoticeApp", "ChangeLanguage", "\xC7\xD0\xBB\xBB\xD3\xEF\xD1\xD4"},
    // 设置蒙版提示文本
    {Kind::kAbility, "NoticeApp", "SetPromptText",
     "\xC9\xE8\xD6\xC3\xC3\xC9\xB0\xE6\xCC\xE1\xCA\xBE\xCE\xC4\xB1\xBE"},
    // 终止程序页面
    {Kind::kAbility, "NoticeApp", "ExitProgramPage",
     "\xD6\xD5\xD6\xB9\xB3\xCC\xD0\xF2\xD2\xB3\xC3\xE6"},
    // DockApp
    {Kind::kApp, "DockApp", "DockApp.exe", "Business_DockApp.dll"},
    // 初始化
    {Kind::kAbility, "DockApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示DockApp主窗口
    {Kind::kAbility, "DockApp", "ShowWindow",
     "\xCF\xD4\xCA\xBE"
     "DockApp\xD6\xF7\xB4\xB0\xBF\xDA"},
    // 显示DockApp工具按钮
    {Kind::kAbility, "DockApp", "ShowToolButton",
     "\xCF\xD4\xCA\xBE"
     "DockApp\xB9\xA4\xBE\xDF\xB0\xB4\xC5\xA5"},
    // 复位DockApp窗口
    {Kind::kAbility, "DockApp", "Reset",
     "\xB8\xB4\xCE\xBB"
     "DockApp\xB4\xB0\xBF\xDA"},
    // DockApp按钮高亮
    {Kind::kAbility, "DockApp", "SelectState", "DockApp\xB0\xB4\xC5\xA5\xB8\xDF\xC1\xC1"},
    // DockApp改变语言
    {Kind::kAbility, "DockApp", "ChangeLanguage", "DockApp\xB8\xC4\xB1\xE4\xD3\xEF\xD1\xD4"},
    // 退出程序
    {Kind::kAbility, "DockApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // DockApp按钮点击事件
    {Kind::kEvent, "DockApp", "OnClicked",
     "DockApp\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE"},
    // DockApp按钮点击事件
    {Kind::kEvent, "DockApp", "OnClickToolButton",
     "DockApp\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE"},
    // RenewerApp
    {Kind::kApp, "RenewerApp", "RenewerApp.exe", "Business_RenewerApp.dll"},
    // 初始化
    {Kind::kAbility, "RenewerApp", "Initialize", "\xB3\xF5\xCA\xBC\xBB\xAF"},
    // 显示UpdateApp主窗口
    {Kind::kAbility, "RenewerApp", "ShowWindow",
     "\xCF\xD4\xCA\xBEUpdateApp\xD6\xF7\xB4\xB0\xBF\xDA"},
    // 复位UpdateApp窗口
    {Kind::kAbility, "RenewerApp", "Reset", "\xB8\xB4\xCE\xBBUpdateApp\xB4\xB0\xBF\xDA"},
    // UpdateApp改变语言
    {Kind::kAbility, "RenewerApp", "ChangeLanguage", "UpdateApp\xB8\xC4\xB1\xE4\xD3\xEF\xD1\xD4"},
    // 退出程序
    {Kind::kAbility, "RenewerApp", "QuitApplication", "\xCD\xCB\xB3\xF6\xB3\xCC\xD0\xF2"},
    // 状态变化
    {Kind::kAbility, "RenewerApp", "AppStatusChanged", "\xD7\xB4\xCC\xAC\xB1\xE4\xBB\xAF"},
    // 检查APP状态
    {Kind::kEvent, "RenewerApp", "OnCheckAppStatus",
     "\xBC\xEC\xB2\xE9"
     "APP\xD7\xB4\xCC\xAC"},
    // 通知平台退出
    {Kind::kEvent, "RenewerApp", "OnNotifyQuit",
     "\xCD\xA8\xD6\xAA\xC6\xBD\xCC\xA8\xCD\xCB\xB3\xF6"},
    // DiagApp
    {Kind::kApp, "DiagApp", "DiagApp.exe", "Business_DiagApp.dll"},
};

// Replays the table from top to bottom through the same functions any other caller would use, so a
// table row and a direct call have the same effect. The order of the app rows decides the indexes:
// a new app row in the middle moves each later app up by one, while one at the end leaves the
// existing numbers as they are. Ability and event rows can be added or moved without changing an
// index. It is meant to run once, since a second pass would give the apps new numbers, starting at
// 12.
void RegisterAll() {
  for (const Row& row : kRows) {
    // There is no default branch: a kind added to the enumeration needs its own case here, or its
    // rows would be passed over without any error.
    switch (row.kind) {
      case Kind::kApp:
        // For example, the PageGate row becomes RegisterApp("PageGate", "PageGate.exe",
        // "Business_PageGate.dll"), and the record gets index 2 because two app rows precede it.
        RegisterApp(row.app, row.name, row.text);
        break;
      case Kind::kAbility:
        // Runs as well for an app whose own row has not been reached; the record is then made here
        // and completed later by its app row.
        RegisterAbility(row.app, row.name, row.text);
        break;
      case Kind::kEvent:
        // The table relies on this for NoticeApp: its three event rows create the record, and its
        // app row then fills in the files and replaces the starting index with 8, leaving the
        // events in place.
        RegisterEvent(row.app, row.name, row.text);
        break;
    }
  }
}

// The initialiser exists for its side effect: the comma operator runs RegisterAll, drops its empty
// result and yields true. Because that call cannot be evaluated at compile time, it takes place
// during dynamic initialisation, once for each loaded copy of this code. An exception leaving it
// would not reach any caller, since the language ends the program when a static initialiser
// throws. The definition must stay below kRows and RegisterAll, which it uses, but needs no
// particular place relative to other object files.
const bool kRegistered = (RegisterAll(), true);

}  // namespace

// Gives read access to the live directory, not to a snapshot: a later registration shows through a
// reference obtained earlier. The reference stays valid until static destruction, so callers may
// keep it. The table's rows are present once this file's static initialisation has run; code that
// runs in another file's static initialiser cannot count on that, as the order between object
// files is not fixed.
const AppDirectory& AppRegistry() {
  // Nothing else reads the flag. Naming it here ties it to the function callers use and keeps it
  // from counting as an unused variable; it does not start the registration, which belongs to
  // static initialisation.
  static_cast<void>(kRegistered);
  return TheDirectory().apps;
}

// Fills in an app's own record and gives it the next index. Abilities and events already entered
// under the name are kept, because only the five fields below are assigned. Calling it again for
// the same app overwrites those fields and uses up another index, which leaves a gap in the
// numbering. A call made from another file before the table is entered would take index 0 and push
// Platform to 1. `name` must not be null, since it is appended to a std::string.
void RegisterApp(const char* name, const char* exe_file, const char* module_file) {
  Directory& directory = TheDirectory();
  // Finds or creates the record before the counter moves, so an insertion that throws does not use
  // up an index. The reference stays good through the function, as nothing is added to the
  // directory after this line.
  AppInfo& info = directory.apps[name];
  // The post-increment stores the old value and leaves the counter ready for the next app. The
  // index thus records the order of registration, independent of the order in which the container
  // lists its keys.
  info.Index = directory.next_index++;
  info.Name = name;
  info.ExeFile = exe_file;
  // Derived from the app name and not from `module_file`: "DockApp" gives "Business_DockApp",
  // whereas its module file arrives separately as "Business_DockApp.dll". A change to one does not
  // carry over to the other, so a row with a differently named module would leave the two out of
  // step.
  info.BusinessName = std::string("Business_") + name;
  info.ModuleFile = module_file;
}

// Enters one ability under an app, creating the app's record if this is the first mention of it.
// Such a record has no file names and no index of its own until RegisterApp is called for the same
// name. Nothing is reported for an app that never gets that call.
void RegisterAbility(const char* app, const char* ability, const char* description) {
  // Plain assignment, so registering the same ability twice keeps one entry with the later
  // description.
  TheDirectory().apps[app].Abilities[ability] = description;
}

// Works like RegisterAbility but writes to the separate Events table, so an ability and an event
// of one app can share a name without overwriting each other. BrowserApp depends on this:
// "StartShareLink", "StopShareLink" and "BrowserFullScreen" are each registered as both, and
// "StopShareLink" has a different description in each table.
void RegisterEvent(const char* app, const char* event, const char* description) {
  TheDirectory().apps[app].Events[event] = description;
}

}  // namespace Tavrin
