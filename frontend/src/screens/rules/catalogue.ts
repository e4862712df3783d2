// The rule-set catalogue offered by the add form. The download roots are settings of this table alone.
export const CATALOGUE_ROOTS = {
  geosite: "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/",
  domainList: "https://raw.githubusercontent.com/Loyalsoldier/domain-list-custom/release/",
  geoip: "https://raw.githubusercontent.com/Loyalsoldier/geoip/release/srs/",
  ruleScript: "https://raw.githubusercontent.com/blackmatrix7/ios_rule_script/master/",
} as const;

export interface CatalogueRow {
  name: string;
  url: string;
  format: "binary" | "source";
  category: "GeoSite" | "GeoIP" | "Zephlin推荐";
  subcategory?: string;
  desc: string;
}

export const CATEGORIES = ["GeoSite", "GeoIP", "Zephlin推荐"] as const;

const GEOSITE: [string, string, string][] = [
  ["GeoSite-Google", "Google 相关域名", "geosite-google.srs"],
  ["GeoSite-YouTube", "YouTube 相关域名", "geosite-youtube.srs"],
  ["GeoSite-Netflix", "Netflix 相关域名", "geosite-netflix.srs"],
  ["GeoSite-Twitter", "Twitter/X 相关域名", "geosite-twitter.srs"],
  ["GeoSite-Facebook", "Facebook 相关域名", "geosite-facebook.srs"],
  ["GeoSite-Instagram", "Instagram 相关域名", "geosite-instagram.srs"],
  ["GeoSite-Telegram", "Telegram 相关域名", "geosite-telegram.srs"],
  ["GeoSite-GitHub", "GitHub 相关域名", "geosite-github.srs"],
  ["GeoSite-Microsoft", "Microsoft 相关域名", "geosite-microsoft.srs"],
  ["GeoSite-Apple", "Apple 相关域名", "geosite-apple.srs"],
  ["GeoSite-Amazon", "Amazon 相关域名", "geosite-amazon.srs"],
  ["GeoSite-Disney", "Disney+ 相关域名", "geosite-disney.srs"],
  ["GeoSite-OpenAI", "OpenAI/ChatGPT 相关域名", "geosite-openai.srs"],
  ["GeoSite-CN", "中国域名集合", "geosite-cn.srs"],
  ["GeoSite-Category-Ads-All", "广告拦截域名集合", "geosite-category-ads-all.srs"],
  ["GeoSite-Private", "私有网络域名", "geosite-private.srs"],
  ["GeoSite-GFW", "GFW 封锁域名", "domains/gfw.list"],
  ["GeoSite-AI", "AI 服务域名（ChatGPT/Claude/Gemini 等）", "domains/ai.list"],
];

const GEOIP: [string, string, string][] = [
  ["GeoIP-CN", "中国 IP 段", "cn.srs"],
  ["GeoIP-HK", "香港 IP 段", "hk.srs"],
  ["GeoIP-TW", "台湾 IP 段", "tw.srs"],
  ["GeoIP-JP", "日本 IP 段", "jp.srs"],
  ["GeoIP-US", "美国 IP 段", "us.srs"],
  ["GeoIP-KR", "韩国 IP 段", "kr.srs"],
  ["GeoIP-SG", "新加坡 IP 段", "sg.srs"],
  ["GeoIP-DE", "德国 IP 段", "de.srs"],
  ["GeoIP-UK", "英国 IP 段", "uk.srs"],
  ["GeoIP-Private", "私有 IP 段", "private.srs"],
];

export const RECOMMENDED: [string, string[]][] = [
  ["AI 人工智能", ["OpenAI", "Anthropic", "Gemini", "Copilot", "BardAI"]],
  ["社交与通讯", ["Telegram", "Whatsapp", "Discord", "Facebook", "Instagram", "Twitter", "KakaoTalk", "Line"]],
  ["视频与流媒体", ["YouTube", "Netflix", "Disney", "AmazonPrimeVideo", "HBO", "Hulu", "Twitch", "TikTok", "ParamountPlus", "Peacock", "BiliBili", "BiliBiliIntl", "PrimeVideo", "GlobalMedia"]],
  ["音乐", ["Spotify", "AppleMusic", "YouTubeMusic", "Pandora", "SoundCloud", "Deezer", "JOOX", "KKBOX", "Qobuz", "TIDAL"]],
  ["游戏", ["Steam", "Epic", "PlayStation", "Xbox", "Nintendo", "Ubisoft", "EA", "Battle", "Riot", "2KGames", "米哈游HoYoverse", "SteamCN", "Supercell", "Rockstar", "Roblox", "GameDownload"]],
  ["开发者/技术", ["GitHub", "GitLab", "Docker", "Adobe", "Dropbox"]],
  ["Google/Microsoft/Apple", ["Google", "Microsoft", "Apple", "AppleTV", "iCloud", "OneDrive", "AppStore", "AppleNews", "GoogleDrive", "GoogleSearch", "MicrosoftEdge", "Teams"]],
  ["云服务/CDN", ["Cloudflare", "Amazon"]],
  ["购物/电商", ["eBay", "阿里巴巴"]],
  ["新闻/信息/社区", ["Wikipedia", "BBC", "CNN", "NYTimes"]],
  ["广告/隐私", ["Advertising"]],
  ["工具/其他", ["TeamViewer", "Speedtest", "PayPal", "Mail", "Spark", "LastPass"]],
];

export const CATALOGUE: readonly CatalogueRow[] = [
  ...GEOSITE.map(([name, desc, file]): CatalogueRow => {
    const text = file.startsWith("domains/");
    return {
      name,
      desc,
      category: "GeoSite",
      format: text ? "source" : "binary",
      url: (text ? CATALOGUE_ROOTS.domainList : CATALOGUE_ROOTS.geosite) + file,
    };
  }),
  ...GEOIP.map(([name, desc, file]): CatalogueRow => ({ name, desc, category: "GeoIP", format: "binary", url: CATALOGUE_ROOTS.geoip + file })),
  ...RECOMMENDED.flatMap(([sub, names]) =>
    names.map(
      (name): CatalogueRow => ({
        name,
        desc: sub,
        category: "Zephlin推荐",
        subcategory: sub,
        format: "source",
        url: `${CATALOGUE_ROOTS.ruleScript}rule/Clash/${name}/${name}.list`,
      }),
    ),
  ),
];
