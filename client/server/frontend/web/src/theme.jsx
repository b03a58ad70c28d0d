// The page's theme and the themed controls: text fields, a button, the loader.
import { createContext, useContext } from 'react';
import loaderUrl from './assets/loader.svg';

export const theme = {
  primary: '#25aa27',
  primaryDark: '#1b7f1d',
  text: '#1f2a30',
  muted: '#5f6b72',
  error: '#c62828',
  warning: '#e08a00',
  font: "'Barlow', 'Segoe UI', Arial, sans-serif",
};

const ThemeContext = createContext(theme);
export const useTheme = () => useContext(ThemeContext);

export function ThemeProvider({ value = theme, children }) {
  const style = {
    '--primary': value.primary,
    '--primary-dark': value.primaryDark,
    '--text': value.text,
    '--muted': value.muted,
    '--error': value.error,
    '--warning': value.warning,
    fontFamily: value.font,
  };
  return (
    <ThemeContext.Provider value={value}>
      <div className="theme-root" style={style}>
        {children}
      </div>
    </ThemeContext.Provider>
  );
}

export function TextField({ id, label, type = 'text', value, onChange, autoFocus }) {
  return (
    <div className="text-field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        name={id}
        type={type}
        value={value}
        autoComplete="off"
        autoFocus={autoFocus}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

export function Button({ children, disabled, type = 'submit', id }) {
  return (
    <button id={id} className="button" type={type} disabled={disabled}>
      {children}
    </button>
  );
}

export function Loader({ size = 64 }) {
  return <img className="loader" src={loaderUrl} width={size} height={size} alt="" />;
}
