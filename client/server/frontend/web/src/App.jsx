// The root view: locale, translations, theme and the router under /app.
import { useEffect, useState } from 'react';
import { IntlProvider } from 'react-intl';
import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { chooseLocale, detectLanguage, DEFAULT_LOCALE } from './locale.js';
import { loadMessages } from './messages.js';
import { BASE_PATH } from './nav.js';
import { Loader, ThemeProvider } from './theme.jsx';
import Login from './Login.jsx';

const locale = chooseLocale(detectLanguage(typeof navigator === 'undefined' ? undefined : navigator));

export default function App() {
  const [tables, setTables] = useState(null);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const messages = await loadMessages(locale);
        if (live) setTables({ locale, messages });
      } catch (err) {
        console.error(`Failed to load locale ${locale}, using ${DEFAULT_LOCALE}:`, err.message);
        try {
          const messages = await loadMessages(DEFAULT_LOCALE);
          if (live) setTables({ locale: DEFAULT_LOCALE, messages });
        } catch (backupErr) {
          console.error(`Failed to load backup locale ${DEFAULT_LOCALE}:`, backupErr.message);
        }
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  if (!tables) {
    return (
      <ThemeProvider>
        <div className="centre">
          <Loader />
        </div>
      </ThemeProvider>
    );
  }
  return (
    <IntlProvider locale={tables.locale} messages={tables.messages} defaultLocale={DEFAULT_LOCALE}>
      <ThemeProvider>
        <BrowserRouter basename={BASE_PATH} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
          <Routes>
            {/* The request helper moves to /login after a refused answer and to /error
                after none; the one view stays, with what the user typed. */}
            <Route path="/" element={<Login />}>
              <Route index element={null} />
              <Route path="login" element={null} />
              <Route path="error" element={null} />
            </Route>
          </Routes>
        </BrowserRouter>
      </ThemeProvider>
    </IntlProvider>
  );
}
