/*
 * Holds the interface texts in seven languages and picks one by key and language. The texts are
 * written as rows, one per key, and turned on first use into one hash table per language;
 * supportedLanguages() ties the two forms together, because a code's position there is its column
 * in each row. A locale is first cut down to a bare language code, which decides whether the
 * language is supported and which locale to use instead. t() falls back to English and then to the
 * key itself, while tableText() reports a gap as no value.
 */
#include "app/ui/l10n.h"

#include <QHash>
#include <QWidget>
#include <array>

namespace app::ui {

namespace {

// One row per key: English, Indonesian, Spanish, Japanese, Chinese
// (Simplified), German, French.
struct Row {
  // Plain ASCII, as it is read as Latin-1. Lookup is exact, including case.
  const char* key;
  // The columns must stand in the order of supportedLanguages(): index 0 is "en", index 3 is "ja".
  // Nothing checks this at compile time, so a swapped pair would show one language under the
  // other's code.
  std::array<const char*, 7> text;
};

// Each row needs all seven texts. An eighth doesn't compile, but a row with fewer does: the rest
// are null pointers, which become empty strings, and t() would show an empty label instead of
// falling back to English. If a key stood in two rows, the later row would win in tables() while
// keys() would list it twice. The texts are decoded as UTF-8, so the compiler has to keep these
// literals in UTF-8.
constexpr Row kRows[] = {
    {"appTitleDesktop", {"Vantorelix Studio", "Vantorelix Studio", "Vantorelix Studio", "Vantorelix Studio",
                         "Vantorelix Studio", "Vantorelix Studio", "Vantorelix Studio"}},
    {"settings", {"Settings", "Pengaturan", "Ajustes", "設定", "设置", "Einstellungen", "Paramètres"}},
    {"language", {"Language", "Bahasa", "Idioma", "言語", "语言", "Sprache", "Langue"}},
    {"systemDefault", {"System Default", "Ikuti Sistem", "Predeterminado del sistema", "システム設定に従う",
                       "跟随系统", "Systemstandard", "Langue du système"}},
    {"close", {"Close", "Tutup", "Cerrar", "閉じる", "关闭", "Schließen", "Fermer"}},
    {"live", {"Live", "Aktif", "En vivo", "配信中", "直播中", "Live", "En direct"}},
    {"ready", {"Ready", "Siap", "Listo", "準備完了", "就绪", "Bereit", "Prêt"}},
    {"waitingForPhone", {"Waiting for Phone", "Menunggu Ponsel", "Esperando al teléfono", "スマートフォンを待機中",
                         "等待手机连接", "Warte auf Smartphone", "En attente du téléphone"}},
    {"privacyShutter", {"Privacy Shutter", "Penutup Privasi", "Obturador de privacidad", "プライバシーシャッター",
                        "隐私遮挡", "Privatsphäre-Blende", "Cache de confidentialité"}},
    {"resumeFeed", {"Resume Camera", "Lanjutkan Kamera", "Reanudar cámara", "カメラを再開", "恢复摄像头",
                    "Kamera fortsetzen", "Reprendre la caméra"}},
    {"legalEnglishNotice",
     {"Official legal text is provided in English. Latest version online:",
      "Teks hukum resmi tersedia dalam bahasa Inggris. Versi terbaru daring:",
      "El texto legal oficial se ofrece en inglés. Última versión en línea:",
      "正式な法的文書は英語で提供されています。最新版はオンラインで確認できます:",
      "官方法律文本以英文提供。最新版本请见：",
      "Der offizielle Rechtstext liegt auf Englisch vor. Aktuelle Fassung online:",
      "Le texte juridique officiel est fourni en anglais. Dernière version en ligne :"}},
    {"generalSection", {"General", "Umum", "General", "一般", "常规", "Allgemein", "Général"}},
    {"aboutAndPrivacySection", {"Privacy & About", "Privasi & Tentang", "Privacidad e información",
                                "プライバシーと情報", "隐私与关于", "Datenschutz & Info", "Confidentialité et à propos"}},
    {"privacySummary",
     {"100% local Wi-Fi streaming with TLS 1.3 end-to-end encryption. Camera and microphone streams never leave "
      "your local network.",
      "Streaming Wi-Fi 100% lokal dengan enkripsi end-to-end TLS 1.3. Aliran kamera dan mikrofon tidak pernah "
      "keluar dari jaringan lokal Anda.",
      "Transmisión por Wi-Fi 100 % local con cifrado de extremo a extremo TLS 1.3. La imagen de la cámara y el "
      "sonido del micrófono nunca salen de tu red local.",
      "TLS 1.3 のエンドツーエンド暗号化による完全ローカルの Wi-Fi 配信。カメラとマイクのストリームがローカル"
      "ネットワークの外に出ることはありません。",
      "100% 本地 Wi-Fi 串流，采用 TLS 1.3 端到端加密。摄像头和麦克风的数据流绝不会离开你的局域网。",
      "Streaming zu 100 % im lokalen WLAN mit Ende-zu-Ende-Verschlüsselung per TLS 1.3. Kamera- und "
      "Mikrofonstreams verlassen nie Ihr lokales Netzwerk.",
      "Diffusion Wi-Fi 100 % locale avec chiffrement de bout en bout TLS 1.3. Les flux de la caméra et du micro "
      "ne quittent jamais votre réseau local."}},
    {"framingGrid", {"Rule of Thirds", "Aturan Sepertiga", "Regla de los tercios", "三分割グリッド", "三分法构图",
                     "Drittelraster", "Règle des tiers"}},
    {"mirrorPreview", {"Mirror Preview", "Cerminkan Pratinjau", "Vista previa en espejo", "プレビューを反転",
                       "镜像预览", "Vorschau spiegeln", "Aperçu en miroir"}},
    {"virtualCamera", {"Virtual Camera", "Kamera Virtual", "Cámara virtual", "仮想カメラ", "虚拟摄像头",
                       "Virtuelle Kamera", "Caméra virtuelle"}},
    {"virtualMic", {"Audio / Virtual Mic", "Audio / Mik Virtual", "Audio / Micrófono virtual", "音声 / 仮想マイク",
                    "音频 / 虚拟麦克风", "Audio / Virtuelles Mikro", "Audio / Micro virtuel"}},
    {"registerVirtualCamAdmin",
     {"Register Virtual Cam (Admin)", "Daftarkan Kamera Virtual (Admin)", "Registrar cámara virtual (admin.)",
      "仮想カメラを登録（管理者）", "注册虚拟摄像头（管理员）", "Virtuelle Kamera registrieren (Admin)",
      "Enregistrer la caméra virtuelle (admin)"}},
    {"pairAndUsbTab", {"Connect", "Hubungkan", "Conectar", "接続", "连接", "Verbinden", "Connexion"}},
    {"cameraTab", {"Camera", "Kamera", "Cámara", "カメラ", "摄像头", "Kamera", "Caméra"}},
    {"studioFxTab", {"Effects", "Efek", "Efectos", "エフェクト", "效果", "Effekte", "Effets"}},
    {"qrPairingTitle", {"Scan QR to Connect", "Pindai QR untuk Terhubung", "Escanea el QR para conectar",
                        "QRコードをスキャンして接続", "扫描二维码连接", "QR-Code scannen und verbinden",
                        "Scannez le QR code pour vous connecter"}},
    {"qrPairingSubtitle",
     {"Open Vantorelix on your phone and scan this code to stream.",
      "Buka Vantorelix di ponsel Anda dan pindai kode ini untuk mulai streaming.",
      "Abre Vantorelix en tu teléfono y escanea este código para transmitir.",
      "スマートフォンで Vantorelix を開き、このコードをスキャンすると配信が始まります。",
      "在手机上打开 Vantorelix，扫描此二维码即可开始串流。",
      "Öffnen Sie Vantorelix auf Ihrem Smartphone und scannen Sie diesen Code, um zu streamen.",
      "Ouvrez Vantorelix sur votre téléphone et scannez ce code pour diffuser."}},
    {"refreshQr", {"Refresh QR", "Segarkan QR", "Actualizar QR", "QRを更新", "刷新二维码", "QR-Code erneuern",
                   "Actualiser le QR"}},
    {"startReceiver", {"Start", "Mulai", "Iniciar", "開始", "启动", "Starten", "Démarrer"}},
    {"stopReceiver", {"Stop", "Berhenti", "Detener", "停止", "停止", "Stoppen", "Arrêter"}},
    {"usbDevicesTitle", {"USB Devices", "Perangkat USB", "Dispositivos USB", "USBデバイス", "USB 设备",
                         "USB-Geräte", "Appareils USB"}},
    {"noUsbDetected",
     {"Plug in your phone via USB for ultra-low latency.",
      "Sambungkan ponsel Anda lewat USB untuk latensi super rendah.",
      "Conecta tu teléfono por USB para una latencia ultrabaja.",
      "USB でスマートフォンを接続すると、遅延を最小限に抑えられます。",
      "通过 USB 连接手机，享受超低延迟。",
      "Schließen Sie Ihr Smartphone per USB an – für extrem niedrige Latenz.",
      "Branchez votre téléphone en USB pour une latence ultra-faible."}},
    {"phoneLensTitle", {"Camera Lens", "Lensa Kamera", "Lente de la cámara", "カメラレンズ", "摄像头镜头",
                        "Kameraobjektiv", "Objectif de la caméra"}},
    {"resolutionAndFps", {"Resolution & Frame Rate", "Resolusi & Frame Rate", "Resolución y fotogramas",
                          "解像度とフレームレート", "分辨率与帧率", "Auflösung & Bildrate",
                          "Résolution et fréquence d'images"}},
    {"phoneMicrophone", {"Phone Microphone", "Mikrofon Ponsel", "Micrófono del teléfono", "スマートフォンのマイク",
                         "手机麦克风", "Smartphone-Mikrofon", "Micro du téléphone"}},
    {"audioOutputRouter", {"Audio Output / Virtual Mic", "Output Audio / Mik Virtual",
                           "Salida de audio / Micrófono virtual", "音声出力 / 仮想マイク", "音频输出 / 虚拟麦克风",
                           "Audioausgabe / Virtuelles Mikro", "Sortie audio / Micro virtuel"}},
    {"audioTargetDevice", {"Audio Output Device", "Perangkat Output Audio", "Dispositivo de salida de audio",
                           "音声出力デバイス", "音频输出设备", "Audio-Ausgabegerät", "Périphérique de sortie audio"}},
    {"colorAndFraming", {"Color & Framing", "Warna & Pembingkaian", "Color y encuadre", "色と構図", "色彩与构图",
                         "Farbe & Bildausschnitt", "Couleur et cadrage"}},
    {"customLuts", {"Color Presets (3D LUT)", "Preset Warna (3D LUT)", "Ajustes de color (LUT 3D)",
                    "カラープリセット（3D LUT）", "色彩预设（3D LUT）", "Farbvorgaben (3D-LUT)",
                    "Préréglages de couleur (LUT 3D)"}},
    {"exposure", {"Exposure", "Eksposur", "Exposición", "露出", "曝光", "Belichtung", "Exposition"}},
    {"contrast", {"Contrast", "Kontras", "Contraste", "コントラスト", "对比度", "Kontrast", "Contraste"}},
    {"saturation", {"Saturation", "Saturasi", "Saturación", "彩度", "饱和度", "Sättigung", "Saturation"}},
    {"warmth", {"Warmth", "Kehangatan", "Calidez", "色温度", "色温", "Farbwärme", "Chaleur"}},
    {"digitalZoom", {"Digital Zoom", "Zoom Digital", "Zoom digital", "デジタルズーム", "数码变焦", "Digitalzoom",
                     "Zoom numérique"}},
    {"transportLabel", {"Connection", "Koneksi", "Conexión", "接続", "连接", "Verbindung", "Connexion"}},
    {"videoLabel", {"Video", "Video", "Vídeo", "映像", "视频", "Video", "Vidéo"}},
    {"latencyLabel", {"Latency", "Latensi", "Latencia", "遅延", "延迟", "Latenz", "Latence"}},
    {"connectedDevices", {"Connected Devices", "Perangkat Terhubung", "Dispositivos conectados", "接続中のデバイス",
                          "已连接设备", "Verbundene Geräte", "Appareils connectés"}},
    {"noDevicesConnected",
     {"Scan the QR code with 1 to 4 phones to stream.",
      "Pindai kode QR dengan 1 hingga 4 ponsel untuk streaming.",
      "Escanea el código QR con entre 1 y 4 teléfonos para transmitir.",
      "1〜4台のスマートフォンで QR コードをスキャンして配信しましょう。",
      "用 1 至 4 部手机扫描二维码即可串流。",
      "Scannen Sie den QR-Code mit 1 bis 4 Smartphones, um zu streamen.",
      "Scannez le QR code avec 1 à 4 téléphones pour diffuser."}},
    {"layoutSingle", {"Single", "Tunggal", "Única", "シングル", "单画面", "Einzeln", "Unique"}},
    {"layoutPip", {"PiP", "PiP", "PiP", "PiP", "画中画", "Bild-in-Bild", "PiP"}},
    {"layoutSplit", {"Split", "Terbagi", "Dividida", "分割", "分屏", "Geteilt", "Partagé"}},
    {"layoutGrid", {"2×2 Grid", "Grid 2×2", "Cuadrícula", "2×2グリッド", "四宫格", "2×2 Raster", "Grille 2×2"}},
    {"swapCameras", {"Swap", "Tukar", "Intercambiar", "入れ替え", "交换", "Tauschen", "Inverser"}},
    {"onAir", {"On Air", "Aktif", "Al aire", "メイン", "主画面", "Aktiv", "En direct"}},
    {"secondaryCam", {"2nd Cam", "Kamera ke-2", "2.ª cámara", "サブカメラ", "副摄像头", "2. Kamera", "2e caméra"}},
    {"followActiveCam", {"Follow Cam", "Ikuti Kamera", "Seguir cámara", "カメラに連動", "跟随摄像头",
                         "Kamera folgen", "Suivre la caméra"}},
    {"pinnedMic", {"Pinned Mic", "Mik Disematkan", "Micro fijado", "マイク固定", "已固定麦克风", "Mikro fixiert",
                   "Micro épinglé"}},
    {"disconnect", {"Disconnect", "Putuskan", "Desconectar", "切断", "断开连接", "Trennen", "Déconnecter"}},
    {"multiCamQrHint",
     {"Up to 4 phones can stream at once: scan this same code on each one.",
      "Hingga 4 ponsel bisa streaming sekaligus: pindai kode yang sama ini di setiap ponsel.",
      "Hasta 4 teléfonos pueden transmitir a la vez: escanea este mismo código en cada uno.",
      "最大4台のスマートフォンで同時に配信できます。各スマートフォンで同じコードをスキャンしてください。",
      "最多 4 部手机可同时串流：每部手机扫描同一个二维码即可。",
      "Bis zu 4 Smartphones können gleichzeitig streamen: Scannen Sie auf jedem denselben Code.",
      "Jusqu'à 4 téléphones peuvent diffuser en même temps : scannez ce même code sur chacun."}},
    {"pairedBadge", {"Paired", "Tertaut", "Vinculado", "ペアリング済み", "已配对", "Gekoppelt", "Associé"}},
    {"verificationCode", {"Verification Code", "Kode Verifikasi", "Código de verificación", "確認コード", "验证码",
                          "Bestätigungscode", "Code de vérification"}},
    {"autoAcceptTrusted",
     {"Auto-Accept Paired Devices", "Terima Otomatis Perangkat Tertaut",
      "Aceptar automáticamente los dispositivos vinculados", "ペアリング済みデバイスを自動で許可",
      "自动接受已配对设备", "Gekoppelte Geräte automatisch annehmen",
      "Accepter automatiquement les appareils associés"}},
    {"autoAcceptTrustedSubtitle",
     {"Reconnect saved phones immediately; turn off to approve every connection manually",
      "Sambungkan kembali ponsel tersimpan seketika; matikan untuk menyetujui setiap koneksi secara manual",
      "Vuelve a conectar al instante los teléfonos guardados; desactívalo para aprobar cada conexión a mano",
      "保存済みのスマートフォンをすぐに再接続します。オフにすると、接続のたびに手動で承認します",
      "立即重新连接已保存的手机；关闭后每次连接都需手动批准",
      "Gespeicherte Smartphones sofort wieder verbinden; ausschalten, um jede Verbindung selbst zu bestätigen",
      "Reconnecte aussitôt les téléphones enregistrés ; désactivez pour approuver chaque connexion manuellement"}},
    {"trustedDevices", {"Trusted Devices", "Perangkat Tepercaya", "Dispositivos de confianza", "信頼済みデバイス",
                        "受信任的设备", "Vertrauenswürdige Geräte", "Appareils de confiance"}},
    {"noTrustedDevices", {"No saved devices yet.", "Belum ada perangkat tersimpan.",
                          "Aún no hay dispositivos guardados.", "保存済みのデバイスはまだありません。",
                          "暂无已保存的设备。", "Noch keine gespeicherten Geräte.",
                          "Aucun appareil enregistré pour l'instant."}},
    {"forgetDevice", {"Forget", "Lupakan", "Olvidar", "登録解除", "移除", "Entfernen", "Oublier"}},
    {"incomingConnectionTitle",
     {"Incoming Connection Request", "Permintaan Koneksi Masuk", "Solicitud de conexión entrante",
      "接続リクエストが届きました", "新的连接请求", "Eingehende Verbindungsanfrage",
      "Demande de connexion entrante"}},
    {"incomingConnectionBody",
     {"Verify that this code matches the code shown on your phone before allowing access.",
      "Pastikan kode ini sama dengan kode yang tampil di ponsel Anda sebelum mengizinkan akses.",
      "Comprueba que este código coincide con el que aparece en tu teléfono antes de permitir el acceso.",
      "アクセスを許可する前に、このコードがスマートフォンに表示されたコードと一致することを確認してください。",
      "允许访问前，请确认此代码与手机上显示的代码一致。",
      "Prüfen Sie vor dem Zulassen, ob dieser Code mit dem Code auf Ihrem Smartphone übereinstimmt.",
      "Vérifiez que ce code correspond à celui affiché sur votre téléphone avant d'autoriser l'accès."}},
    {"deny", {"Deny", "Tolak", "Rechazar", "拒否", "拒绝", "Ablehnen", "Refuser"}},
    {"allowOnce", {"Allow Once", "Izinkan Sekali", "Una vez", "今回のみ", "仅本次允许", "Einmal", "Une fois"}},
    {"alwaysTrust", {"Always Trust", "Selalu Percaya", "Confiar siempre", "常に信頼", "始终信任", "Immer vertrauen",
                     "Toujours faire confiance"}},
    {"privacyPolicy", {"Privacy Policy", "Kebijakan Privasi", "Política de privacidad", "プライバシーポリシー",
                       "隐私政策", "Datenschutzerklärung", "Politique de confidentialité"}},
    {"termsOfService", {"Terms of Service", "Ketentuan Layanan", "Términos del servicio", "利用規約", "服务条款",
                        "Nutzungsbedingungen", "Conditions d'utilisation"}},
};

using Table = QHash<QString, QString>;

// Maps a language code to its table of key and text. Callers get a reference to the one shared
// copy, which isn't changed after it has been built, so iterators into it stay valid for the life
// of the program.
const QHash<QString, Table>& tables() {
  // The lambda is called on the spot, so the result can be const although it is filled step by
  // step. C++ runs this initializer once, on the first call, even if several threads arrive
  // together.
  static const QHash<QString, Table> all = [] {
    QHash<QString, Table> t;
    // Fetched through a function whose list is built on demand, so it is ready here no matter when
    // tables() is first called.
    const QStringList& langs = supportedLanguages();
    // Turns rows into columns. For the row "close", i = 5 takes langs[5], "de", and inserts
    // "Schließen" into that table; the first insert for a language creates its table. The bound 7
    // has to match both the array size in Row and the number of supported codes.
    for (const Row& row : kRows)
      for (int i = 0; i < 7; ++i) t[langs[i]].insert(QString::fromLatin1(row.key), QString::fromUtf8(row.text[i]));
    return t;
  }();
  return all;
}

}  // namespace

// The order is part of the contract: tables() pairs entry i with column i of each row. The list
// also decides what resolvedLocale() and isSupported() accept. A new language needs a code here, a
// text in the same position of each row, the new count in Row and in the loop of tables(), and an
// entry in languageOptions() to be offered there.
const QStringList& supportedLanguages() {
  // Bare language codes without a region, the form that canonicalLanguageCode() produces; an entry
  // such as "pt_BR" would not be matched.
  static const QStringList codes = {QStringLiteral("en"), QStringLiteral("id"), QStringLiteral("es"),
                                    QStringLiteral("ja"), QStringLiteral("zh"), QStringLiteral("de"),
                                    QStringLiteral("fr")};
  return codes;
}

// The choices for a language picker. After the first entry they follow supportedLanguages(), each
// with its code, its name in the language itself and its name in English, so that users can find
// their own language whatever the interface is set to.
const std::vector<VxLanguageOption>& languageOptions() {
  // The first entry has no code, which keeps "no fixed language" apart from an explicit choice of
  // English. The names are written out here and don't go through kRows, so they read the same in
  // each interface language.
  static const std::vector<VxLanguageOption> options = {
      {std::nullopt, QStringLiteral("System Default"), QStringLiteral("Automatic")},
      {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English")},
      {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia"), QStringLiteral("Indonesian")},
      {QStringLiteral("es"), QString::fromUtf8("Español"), QStringLiteral("Spanish")},
      {QStringLiteral("ja"), QString::fromUtf8("日本語"), QStringLiteral("Japanese")},
      {QStringLiteral("zh"), QString::fromUtf8("中文 (简体)"), QStringLiteral("Chinese (Simplified)")},
      {QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("German")},
      {QStringLiteral("fr"), QString::fromUtf8("Français"), QStringLiteral("French")},
  };
  return options;
}

// Reduces a locale to its language code, dropping region and script: de_AT gives "de" and zh_TW
// gives "zh". The result need not be a supported language; callers check that themselves.
QString canonicalLanguageCode(const QLocale& locale) {
  // Handled first because the C locale stands for no human language and so has no language code to
  // look up. It counts as English.
  if (locale.language() == QLocale::C) return QStringLiteral("en");
  QString code = QLocale::languageToCode(locale.language());
  // Retired ISO 639 codes that a locale may still carry.
  if (code == QLatin1String("in")) return QStringLiteral("id");
  // Neither "he" nor "yi" is in supportedLanguages(), so in resolvedLocale() these two still end
  // in English. Only "id" above leads to a table of its own.
  if (code == QLatin1String("iw")) return QStringLiteral("he");
  if (code == QLatin1String("ji")) return QStringLiteral("yi");
  // Other codes pass through as they are, for example "pt", which has no table here.
  return code;
}

// Picks the locale to run with. Only the language of the wanted locale survives: de_AT becomes
// QLocale("de"), for which Qt chooses the default territory, so number and date formats taken from
// the result follow that territory and not Austria.
QLocale resolvedLocale(const QLocale& wanted) {
  const QString code = canonicalLanguageCode(wanted);
  // Compares the canonical code, not the locale's name, so a regional variant such as es_MX finds
  // "es".
  if (supportedLanguages().contains(code)) return QLocale(code);
  // Reached for languages without a table: pt_BR gives "pt", which isn't in the list, so the
  // result is English.
  return QLocale(QLocale::English);
}

// Reads the widget's locale at the time of the call; Qt passes a parent's locale down to children
// that have none of their own. The result isn't tied to the widget, so after a change of language
// it has to be fetched again and the texts set anew.
VxLocalizations VxLocalizations::of(const QWidget* widget) {
  // Without a widget the default constructor decides the language.
  return widget ? VxLocalizations(widget->locale()) : VxLocalizations();
}

// Finds the text for a key in three steps: the current language, then English, then the key
// itself. With the language "fr", "close" gives "Fermer"; with "pt", which has no table, it gives
// "Close"; an unknown key "foo" gives "foo".
QString VxLocalizations::t(const QString& key) const {
  const auto& all = tables();
  // constFind keeps "no such language" apart from an empty table; operator[] on a const hash would
  // return an empty table for both.
  auto table = all.constFind(languageCode());
  // After this line the iterator points at a table: supportedLanguages() contains "en", so
  // tables() has built one. The dereference below relies on that, so "en" must stay in the list.
  if (table == all.constEnd()) table = all.constFind(QStringLiteral("en"));
  // A text that is found is returned even if it is empty; only a missing key goes on to the next
  // step.
  if (auto it = table->constFind(key); it != table->constEnd()) return *it;
  // On a const QHash operator[] returns by value. Binding the result to a const reference keeps
  // that temporary alive to the end of the function, so the iterator below stays valid, and the
  // copy shares its data, so no texts are duplicated.
  const Table& en = all[QStringLiteral("en")];
  if (auto it = en.constFind(key); it != en.constEnd()) return *it;
  // A mistyped key shows up on screen as itself, which is easier to spot than a blank label.
  return key;
}

// The keys in the order of kRows. They are read from the rows and not from a table because QHash
// iterates in no defined order, so callers get the same list on each run.
QStringList VxLocalizations::keys() {
  QStringList out;
  for (const Row& row : kRows) out << QString::fromLatin1(row.key);
  return out;
}

// The strict counterpart of t(): no fallback to English or to the key, so a caller can tell
// whether a text really exists. The language must be one of the codes in supportedLanguages() as
// written; "de_DE" or the retired "in" isn't converted and gives no value.
std::optional<QString> VxLocalizations::tableText(const QString& language, const QString& key) {
  const auto& all = tables();
  auto table = all.constFind(language);
  // An unknown language ends here. Going on would dereference the end iterator.
  if (table == all.constEnd()) return std::nullopt;
  auto it = table->constFind(key);
  // No value means that the key is missing; a text that is present but empty comes back as an
  // empty string.
  if (it == table->constEnd()) return std::nullopt;
  return *it;
}

// Applies the same test as resolvedLocale(), so the two agree: where this returns false,
// resolvedLocale() falls back to English. The region plays no part, so zh_TW is supported through
// "zh", and the C locale is supported because it counts as "en".
bool VxLocalizationsDelegate::isSupported(const QLocale& locale) {
  return supportedLanguages().contains(canonicalLanguageCode(locale));
}

}  // namespace app::ui
